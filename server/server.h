#pragma once
// The HTTP server: its settings record and serve.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/handler.h"
#include "server/process/errors.h"
#include "server/process/listener.h"
#include "server/process/signals.h"  // installSignalDispositions, for the command
#include "server/runtime/event_loop.h"

namespace vantrel {

// Zero values mean what they say: no time limit of any kind, the built-in
// head and header-count limits. The service sets only the address and the
// handler.
struct ServerSettings {
  std::string address;  // "host:port"; an empty host is every local address
  Handler* handler = nullptr;
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds readHeaderTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};
  std::int64_t maxHeaderBytes = 0;
  // How many event loops serve connections (the main thread's among them);
  // 0 is one per CPU available.
  int eventLoops = 0;
};

class Server {
 public:
  explicit Server(const ServerSettings& settings);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens the listener and starts the event loops. Returns false and fills
  // `error` when the listener or an event loop cannot be opened.
  bool open(NetError& error);
  // The port the listener is bound to (useful with port 0).
  int port() const { return listener_.port(); }
  // Runs the accept loop on the calling thread until accepting fails for good
  // (returns that error) or stop() is called (returns errnum 0).
  NetError run();
  // From any thread: makes run() return and tears the loops down.
  void stop();

 private:
  static void adoptConnection(EventLoop& loop, int fd, void* server);
  bool startLoops(NetError& error);
  void runLoop(EventLoop& loop);
  void stopLoops();
  EventLoop& nextLoop();

  ServerSettings settings_;
  Listener listener_;
  EventLoop acceptLoop_;
  std::vector<std::unique_ptr<EventLoop>> loops_;  // nullptr: the main thread's loop
  std::vector<std::thread> threads_;
  std::size_t nextLoop_ = 0;
  std::size_t othersShare_ = 1;
  void failed(const NetError& error);

  std::mutex failureLock_;  // a serving loop's thread may report a failure
  NetError failure_;
};

// Opens the listener and serves until serving fails; returns that error.
NetError serve(const ServerSettings& settings);

}  // namespace vantrel
