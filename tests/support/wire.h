#pragma once
// Test support for raw-bytes exchanges with an in-process server on an
// ephemeral loopback port.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <iosfwd>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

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

// How a peer hands its bytes to the socket.
enum class Delivery {
  Whole,        // in one send: the server finds the whole exchange in its buffer
  BytePerSend,  // each byte its own send, never coalesced (TCP_NODELAY): the
                // server sees every head arrive in pieces and waits for more
};
// Byte per send costs a system call per byte (and a wake-up of the server):
// past the first kBytePerSendSpan bytes, which hold every head of the wire
// tables and some KiB beyond, the rest goes in kBytePerSendTail sends, so a
// 256 KiB body costs about a tenth of a second, not several seconds.
inline constexpr std::size_t kBytePerSendSpan = 16384;
inline constexpr std::size_t kBytePerSendTail = 4096;
const char* deliveryName(Delivery delivery);
void PrintTo(Delivery delivery, std::ostream* out);

// A peer speaking raw bytes. Every wait is bounded (generously).
class Peer {
 public:
  static constexpr std::chrono::milliseconds kPatience{10000};

  explicit Peer(int port, const char* host = "127.0.0.1");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Stops at the first send that fails (the server has closed or reset the
  // connection); what the server sent stays to be read. False when a send
  // failed.
  bool send(std::string_view bytes, Delivery delivery = Delivery::Whole);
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
  // How long from the server's end of stream until its socket is really
  // gone (a byte sent after the end of stream is answered with a reset once
  // the server has closed). -1 when no end of stream was seen.
  std::chrono::milliseconds closeDelayAfterEndOfStream();
  int fd() const { return fd_; }

 private:
  bool sendAll(std::string_view bytes);
  bool sendBytePerSend(std::string_view bytes);
  bool fillOnce(std::chrono::milliseconds patience);
  // Takes in what has arrived, without waiting: a peer still sending sees
  // the server's end of stream when it comes, not when it is done sending.
  void takeArrived();
  void noteEndOfStream();
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
  std::chrono::steady_clock::time_point eofSeenAt_;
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

// Both deliveries, as a parameter dimension: a wire exchange is checked for
// the same bytes whole and byte per send.
inline auto eachDelivery() { return ::testing::Values(Delivery::Whole, Delivery::BytePerSend); }
std::string deliveryTestName(const ::testing::TestParamInfo<Delivery>& info);

// A row of a wire table in one delivery: the parameter of a table suite.
template <typename Row>
using Delivered = std::tuple<Row, Delivery>;

// "<row name>_<delivery>" as the test's name.
struct DeliveredName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Delivered<Row>>& info) const {
    return std::string(std::get<0>(info.param).name) + "_" + deliveryName(std::get<1>(info.param));
  }
};

// Replaces the 29-character value of every Date line with "<date>".
std::string maskDate(std::string reply);
// Checks that a Date value looks like an IMF-fixdate within a few seconds of now.
bool plausibleDate(std::string_view reply);

}  // namespace vantrel::test
