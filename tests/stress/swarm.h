#pragma once
// A client for thousands of loopback connections at once, driven from one
// thread: non-blocking sockets on one level-triggered epoll set. Every wait
// is bounded by the caller's patience.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

// One reply as a stress peer sees it.
struct Reply {
  int status = 0;
  std::string location;
};

// Cuts complete replies (a head, then the body its Content-Length announces)
// off a byte stream that arrives in pieces. Replies without Content-Length
// are taken to have no body: the stress peers never send HEAD.
class ReplyStream {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  std::optional<Reply> next();
  // Bytes that arrived but are not part of a complete reply yet.
  std::size_t pendingBytes() const { return buffer_.size() - offset_; }
  // False once the stream held something that is not a reply.
  bool wellFormed() const { return wellFormed_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool wellFormed_ = true;
};

class Swarm {
 public:
  struct Member {
    int fd = -1;
    bool connected = false;
    bool reading = true;
    bool ended = false;  // the server ended the stream, or a call failed
    int error = 0;       // the errno that ended it; 0 for an orderly end
    std::string unsent;
    std::size_t unsentFrom = 0;
    std::uint64_t bytesReceived = 0;
    ReplyStream replies;
    std::uint32_t interest = 0;

    std::size_t pendingSend() const { return unsent.size() - unsentFrom; }
  };
  // Runs with the index of a new socket, before it connects: a place to set
  // socket options or to queue the first bytes.
  using BeforeConnect = std::function<void(std::size_t index, int fd)>;

  Swarm(const char* host, int port);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Opens `count` more connections, a bounded number of handshakes at a time.
  // False when one fails or not all are up within the patience.
  bool connect(std::size_t count, std::chrono::milliseconds patience, const BeforeConnect& before = {});

  std::size_t size() const { return members_.size(); }
  Member& operator[](std::size_t i) { return members_[i]; }

  // Queues bytes and sends what the socket takes now; the rest goes out as
  // the loop runs.
  void send(std::size_t i, std::string_view bytes);
  // A member that is not reading leaves its bytes in the kernel, so the
  // server meets a full window.
  void setReading(std::size_t i, bool reading);
  // Ends the connection with a reset instead of an orderly close.
  void reset(std::size_t i);
  void close(std::size_t i);
  void closeAll();

  // Runs after bytes were added to a member's reply stream.
  std::function<void(std::size_t index)> onReceived;

  // Drives every socket until `done()` holds (true) or the patience runs out
  // (false). `onTick`, when given, runs once per `tick`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience,
                const std::function<void()>& onTick = {},
                std::chrono::milliseconds tick = std::chrono::milliseconds(10));
  void runFor(std::chrono::milliseconds window);

 private:
  void startOne(const BeforeConnect& before);
  void pump(int timeoutMs);
  void handle(std::size_t i, std::uint32_t events);
  void readSome(std::size_t i);
  void writeSome(std::size_t i);
  void end(std::size_t i, int error);
  void updateInterest(std::size_t i);

  sockaddr_storage target_{};
  socklen_t targetLength_ = 0;
  int epoll_ = -1;
  std::size_t connecting_ = 0;
  std::size_t connectFailures_ = 0;
  std::vector<Member> members_;
};

}  // namespace vantrel::test
