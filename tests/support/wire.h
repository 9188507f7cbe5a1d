#pragma once
// Test support for raw-bytes exchanges with an in-process server on an
// ephemeral loopback port.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "router/mux.h"
#include "server/server.h"
#include "tests/support/sockets.h"

namespace vantrel::test {

// The service's own route table, served by a Server on 127.0.0.1:0 (or the
// given address) with two event loops, accept loop on a thread of its own.
class TestServer {
 public:
  explicit TestServer(std::string address = "127.0.0.1:0", int loops = 2);
  ~TestServer();
  int port() const { return server_->port(); }

 private:
  Mux mux_;
  std::unique_ptr<Server> server_;
  std::thread acceptThread_;
};

// A peer speaking raw bytes. Every wait is bounded (generously).
class Peer {
 public:
  static constexpr std::chrono::milliseconds kPatience{10000};

  explicit Peer(int port, const char* host = "127.0.0.1");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  void shutdownWrite();
  // Everything until the server closes (or the patience runs out).
  std::string readUntilClose(std::chrono::milliseconds patience = kPatience);
  // Exactly one reply: head plus the body its framing announces (a reply
  // without length or chunking is read until close). Empty on close/timeout.
  std::string readReply(bool headRequest = false);
  // Whatever arrives within `window` (for "nothing is sent" checks).
  std::string readFor(std::chrono::milliseconds window);
  // True when the server has closed the connection within the patience.
  bool closedByServer(std::chrono::milliseconds patience = kPatience);
  // How long the server took to close after this call, or -1 when it did not.
  std::chrono::milliseconds timeToClose(std::chrono::milliseconds patience = kPatience);
  // After the server's end of stream: how long until the server's socket is
  // really gone (a byte sent after the end of stream is answered with a
  // reset once the server has closed). -1 when no end of stream was seen.
  std::chrono::milliseconds closeDelayAfterEndOfStream();
  int fd() const { return fd_; }

 private:
  bool fillOnce(std::chrono::milliseconds patience);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// What becomes of a connection after its reply.
enum class Fate {
  Open,      // it carries another request
  Closed,    // the server closes it
  Lingering  // the server stops sending, and closes only after a delay
};
void expectFate(Peer& peer, Fate fate);

// A parameterised suite whose cases share one in-process server.
template <typename Case>
class SharedServerSuite : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { server = new TestServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline TestServer* server = nullptr;
};

// Replaces the 29-character value of every Date line with "<date>".
std::string maskDate(std::string reply);
// Checks that a Date value looks like an IMF-fixdate within a few seconds of now.
bool plausibleDate(std::string_view reply);

}  // namespace vantrel::test
