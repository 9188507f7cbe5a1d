// The health-check command, run in a private network namespace against the
// real service and against stand-ins on port 8080 that answer as a broken
// service would: its exit status and its one line on standard error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// A bound on waits that should end quickly, for the service to come up or for a check with nothing
// to hold it back; it turns a hang into a failed assertion.
constexpr auto kPatience = 10s;
// The check's own limit, and how long past it a test waits before calling
// the check unbounded (the machine is shared).
constexpr auto kBudget = 2s;
// Both operands are whole seconds, so the sum is too, and count() in the failure messages prints
// 8.
constexpr auto kBudgetPatience = kBudget + 6s;
const std::string kBinary = VANTREL_BINARY;
const std::string kProbe = VANTREL_PROBE_BINARY;
constexpr const char kRequest[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

enum class Family { v4, v6 };

// A listener on 127.0.0.1:8080 or [::1]:8080 only.
int listenOn8080(Family family, int backlog) {
  int on = 1;
  int fd = socketForTests(family == Family::v4 ? AF_INET : AF_INET6, SOCK_STREAM);
  // Earlier cases leave their connections in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Stays -1 unless a bind succeeds; the test after the branches then skips listen() and takes the
  // failure path.
  int bound = -1;
  if (family == Family::v4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    // INADDR_LOOPBACK is in host byte order and has to be converted; in6addr_loopback below is
    // already in network order.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(8080);
    addr.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it; -1 means that nothing is left open.
  return fd;
}

// How a stand-in leaves the connection once it has written its reply.
enum class Then { close, reset, hold };

// A stand-in for the service: takes one connection, reads the request head,
// writes `reply` and then closes, resets or holds the connection open until
// the stand-in goes.
class StandIn {
 public:
  StandIn(Family family, std::string reply, Then then)
      : listener_(listenOn8080(family, 8)), reply_(std::move(reply)), then_(then) {
    // The socket already listens when the thread starts, so a check run right after construction
    // can connect even before the thread reaches accept(). Without a listener no thread starts,
    // and listening() tells the test so.
    if (listener_ >= 0) thread_ = std::thread([this] { serveOne(); });
  }
  ~StandIn() {
    // The join comes first because the thread still uses listener_ and may yet set held_; closing
    // before it could miss the held connection.
    if (thread_.joinable()) thread_.join();
    if (held_ >= 0) ::close(held_);
    if (listener_ >= 0) ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  // What the check sent; read once it has ended.
  std::string request() {
    // The join also makes the thread's writes to request_ visible here. A second call finds
    // nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serveOne() {
    pollfd waiting{listener_, POLLIN, 0};
    // If the check never connects, the thread gives up after 10 s, so the joins in request() and
    // the destructor do not wait forever.
    if (::poll(&waiting, 1, 10000) != 1) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char chunk[1024];
    // The search covers everything received so far, so a blank line split between two reads is
    // still found. Reading the whole head also matters to the rows that close: on Linux, closing a
    // socket with unread data sends a reset instead of an orderly end. The size is tested before
    // each read, so the text can reach 65535 + 1024 bytes.
    while (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 64 * 1024) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request_.append(chunk, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL keeps a check that has already left from killing the test process with SIGPIPE.
    // An empty reply stands for a service that says nothing.
    if (!reply_.empty()) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (then_ == Then::hold) {
      held_ = fd;
      return;
    }
    if (then_ == Then::reset) {
      // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
      // end of stream.
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }

  int listener_;
  std::string reply_;
  Then then_;
  int held_ = -1;
  std::string request_;
  std::thread thread_;
};

struct Outcome {
  bool ended = false;
  // Remains -1 when the check timed out or was killed by a signal, so it cannot be mistaken for a
  // real exit status, which is 0 to 255.
  int exitStatus = -1;
  std::string errors;
  std::string output;
  std::chrono::milliseconds took{};
};

Outcome runProbe(std::chrono::milliseconds patience, const std::vector<std::string>& args = {}) {
  // Taken before the child is created, so the measured time includes starting the process.
  auto start = std::chrono::steady_clock::now();
  Child probe(kProbe, args);
  Outcome outcome;
  outcome.ended = probe.wait(patience);
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (outcome.ended && WIFEXITED(probe.rawStatus())) outcome.exitStatus = WEXITSTATUS(probe.rawStatus());
  outcome.errors = probe.standardError();
  outcome.output = probe.standardOutput();
  return outcome;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so no case tries port 8080 outside the
    // private namespace.
    if (!enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
  }
};

TEST_F(Probe, PassesSilentlyAgainstTheService) {
  Child service(kBinary);
  ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience)) << service.standardErrorSoFar();
  Outcome outcome = runProbe(kPatience);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(service.standardErrorSoFar(), "");
}

TEST_F(Probe, FailsWithBothReasonsWhenNothingListensAndRefusesArguments) {
  // Runs before the service is started, so both loopback addresses refuse; the expected line names
  // IPv4 first.
  Outcome outcome = runProbe(kPatience);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.errors,
            "vantrel-probe: 127.0.0.1:8080: connect: connection refused; "
            "[::1]:8080: connect: connection refused\n");

  // Even with a service there: a port or URL given to it would be ignored.
  Child service(kBinary);
  ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience)) << service.standardErrorSoFar();
  // The service would pass a plain check at this point, so status 1 can only come from the
  // argument.
  outcome = runProbe(kPatience, {"http://127.0.0.1:9090/health"});
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.errors, "vantrel-probe: takes no arguments; it checks http://127.0.0.1:8080/health\n");
}

TEST_F(Probe, SendsOneHealthRequestAndJudgesTheStatusLine) {
  struct Case {
    const char* name;
    Family family;
    std::string reply;
    Then then;
    int exitStatus;
    std::string errors;
  };
  const std::string v4 = "vantrel-probe: 127.0.0.1:8080: ";
  const std::string v6 = "vantrel-probe: [::1]:8080: ";
  // The held-open 200 row passes only if the check decides on the status line without waiting for
  // the end of the stream. The endless row sends 13 + 4096 = 4109 bytes without a line break, so
  // the 512-byte limit must end it, not the deadline.
  const std::vector<Case> cases = {
      {"200", Family::v4, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Then::close, 0, ""},
      {"200 without a reason, held open", Family::v4, "HTTP/1.1 200\r\n", Then::hold, 0, ""},
      {"200 over HTTP/1.0, bare LF", Family::v4, "HTTP/1.0 200 OK\n\n", Then::close, 0, ""},
      {"404", Family::v4, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", Then::close, 1, v4 + "status 404\n"},
      {"503", Family::v4, "HTTP/1.1 503 Service Unavailable\r\n\r\n", Then::close, 1, v4 + "status 503\n"},
      {"307 is not followed", Family::v4, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /health\r\n\r\n", Then::close, 1,
       v4 + "status 307\n"},
      {"garbage", Family::v4, "SSH-2.0-peer\r\n", Then::close, 1, v4 + "malformed reply: not an HTTP/1.x status line\n"},
      {"HTTP/2 status line", Family::v4, "HTTP/2 200 OK\r\n", Then::close, 1,
       v4 + "malformed reply: not an HTTP/1.x status line\n"},
      {"four-digit status", Family::v4, "HTTP/1.1 2000 OK\r\n", Then::close, 1,
       v4 + "malformed reply: not an HTTP/1.x status line\n"},
      {"endless status line", Family::v4, "HTTP/1.1 200 " + std::string(4096, 'K'), Then::hold, 1,
       v4 + "malformed reply: no end to the status line in 512 bytes\n"},
      {"closed before any reply", Family::v4, "", Then::close, 1,
       v4 + "malformed reply: closed before the end of the status line\n"},
      {"closed inside the status line", Family::v4, "HTTP/1.1 20", Then::close, 1,
       v4 + "malformed reply: closed before the end of the status line\n"},
      {"reset before any reply", Family::v4, "", Then::reset, 1, v4 + "recv: connection reset by peer\n"},
      {"::1 only, 200", Family::v6, "HTTP/1.1 200 OK\r\n\r\n", Then::close, 0, ""},
      {"::1 only, 503", Family::v6, "HTTP/1.1 503 Service Unavailable\r\n\r\n", Then::close, 1, v6 + "status 503\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row; its destructor frees port 8080 before the next row binds it.
    StandIn standIn(c.family, c.reply, c.then);
    ASSERT_TRUE(standIn.listening());
    Outcome outcome = runProbe(kPatience);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(outcome.errors, c.errors);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(standIn.request(), kRequest);
  }
}

// A connection that is never completed: a listener that accepts nothing,
// its queue filled by the test, so that the kernel drops the next handshake.
class FullListenQueue {
 public:
  FullListenQueue() : listener_(listenOn8080(Family::v4, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stops at the first handshake that hangs, or after 16 tries on a kernel that completes them
    // all, which leaves full_ false.
    for (int i = 0; listener_ >= 0 && i < 16 && !full_; ++i) {
      int fd = socketForTests(AF_INET, SOCK_STREAM);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      peers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd connected{fd, POLLOUT, 0};
      // Only a timeout, where poll() returns 0, counts as full; a completed or refused handshake
      // makes the socket ready and returns 1.
      full_ = ::poll(&connected, 1, 300) == 0;
    }
  }
  ~FullListenQueue() {
    for (int fd : peers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool full() const { return full_; }

 private:
  int listener_;
  bool full_ = false;
  std::vector<int> peers_;
};

TEST_F(Probe, GivesUpAtTheDeadlineWhenTheServiceHangs) {
  struct Case {
    const char* name;
    std::string reply;  // written, then the connection is held open
    std::string errors;
  };
  // The second reply already shows a 200 but lacks its line break, so the check must not accept
  // it.
  for (const Case& c : {Case{"accepts and never answers", "", "timed out: no status line within 2 s"},
                        Case{"stops inside the status line", "HTTP/1.1 200 OK", "timed out: no status line within 2 s"}}) {
    SCOPED_TRACE(c.name);
    StandIn standIn(Family::v4, c.reply, Then::hold);
    ASSERT_TRUE(standIn.listening());
    Outcome outcome = runProbe(kBudgetPatience);
    ASSERT_TRUE(outcome.ended) << "still waiting " << kBudgetPatience.count() << " s after it started";
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.errors, "vantrel-probe: 127.0.0.1:8080: " + c.errors + "\n");
    // With the 50 ms of tolerance, anything from 1950 ms passes; the upper bound is the patience
    // given to runProbe.
    EXPECT_GE(outcome.took, kBudget - 50ms) << "gave up before its time";
  }

  SCOPED_TRACE("the handshake is never completed");
  FullListenQueue queue;
  if (!queue.full()) GTEST_SKIP() << "this kernel completed every handshake to a full listen queue";
  Outcome outcome = runProbe(kBudgetPatience);
  ASSERT_TRUE(outcome.ended) << "still waiting " << kBudgetPatience.count() << " s after it started";
  EXPECT_EQ(outcome.exitStatus, 1);
  // The wording differs from the cases above because the time runs out while connecting, before
  // any request can be sent.
  EXPECT_EQ(outcome.errors, "vantrel-probe: 127.0.0.1:8080: timed out: not connected within 2 s\n");
  EXPECT_GE(outcome.took, kBudget - 50ms) << "gave up before its time";
}

}  // namespace
}  // namespace vantrel::test
