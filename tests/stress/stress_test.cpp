// The real binary under load, faults and bad peers, in a private network
// namespace: thousands of connections driven from one thread, peers that
// crawl, reset, stop reading or never pause, and a process that runs out of
// descriptors.
// After each scenario the server must still run, answer /health, hold no more
// descriptors than before it, and have written nothing but accept-retry lines
// (a sanitizer report would show up there). The figures each scenario saw go
// to standard output, one "stress:" line each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/swarm.h"
#include "tests/support/process.h"
#include "tests/support/wire.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VANTREL_BINARY;
constexpr int kPort = 8080;
// Each phase of a scenario; sanitizer builds are several times slower.
constexpr auto kPatience = 60s;
constexpr std::size_t kIdleConnections = 10000;
constexpr rlim_t kDescriptorsWanted = 32768;
constexpr rlim_t kDescriptorsNeeded = kIdleConnections + 512;
const std::string kProbe = "GET /health HTTP/1.1\r\nHost: stress\r\n\r\n";

// Sanitizer allocators hold freed memory back (in quarantine, for one), so
// resident size says nothing about the server's own use there: memory bounds
// are checked in plain builds only, the figures printed in all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// --- what /proc shows of the server ---

std::vector<long> numberedEntries(const std::string& path) {
  std::vector<long> numbers;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') numbers.push_back(std::strtol(entry->d_name, nullptr, 10));
    ::closedir(dir);
  }
  return numbers;
}

std::vector<long> descriptorsOf(pid_t pid) { return numberedEntries("/proc/" + std::to_string(pid) + "/fd"); }
int openDescriptors(pid_t pid) { return static_cast<int>(descriptorsOf(pid).size()); }
int threadsOf(pid_t pid) { return static_cast<int>(numberedEntries("/proc/" + std::to_string(pid) + "/task").size()); }

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

// Both ends of ten thousand connections live in this process and its child,
// and the server inherits this process's limit. As root the hard limit rises
// too.
bool raiseDescriptorLimit(std::string& why) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= kDescriptorsWanted) return true;
  rlimit raised{kDescriptorsWanted, std::max(kDescriptorsWanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  raised = rlimit{limit.rlim_max, limit.rlim_max};
  if (limit.rlim_max >= kDescriptorsNeeded && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  why = "needs " + std::to_string(kDescriptorsNeeded) + " descriptors, the hard limit is " +
        std::to_string(limit.rlim_max) + " and cannot be raised";
  return false;
}

bool onlyAcceptRetryLines(const std::string& log) {
  static const std::regex retry(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp \[::\]:8080: )"
      R"(accept: too many open files; retrying in ((5|10|20|40|80|160|320|640)ms|1s))");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line))
    if (!std::regex_match(line, retry)) return false;
  return true;
}

std::size_t linesIn(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
    if (!raiseDescriptorLimit(why)) GTEST_SKIP() << why;
    server_ = std::make_unique<Child>(kBinary);
    ASSERT_TRUE(waitUntilServing("127.0.0.1", 10s)) << server_->standardErrorSoFar();
    // One connection at a time warms every event loop (connections go round
    // the loops), so the baseline is a warm server and not its first touches.
    int loops = std::max(1, threadsOf(pid()) - 1);
    for (int i = 0; i < 4 * loops; ++i) ASSERT_EQ(probeStatusLine("127.0.0.1"), "HTTP/1.1 200 OK");
    baselineDescriptors_ = descriptorsOnceSettled();
    baselineKiB_ = residentKiB(pid());
  }

  void TearDown() override {
    if (!server_) return;
    if (server_->wait(0ms)) {
      ADD_FAILURE() << "the server ended, wait status " << server_->rawStatus() << "\n"
                    << server_->standardError();
      return;
    }
    EXPECT_EQ(probeStatusLine("127.0.0.1"), "HTTP/1.1 200 OK");
    EXPECT_EQ(descriptorsBackTo(baselineDescriptors_), baselineDescriptors_)
        << "the server holds descriptors of peers that are gone";
    std::string log = server_->standardErrorSoFar();
    EXPECT_TRUE(allowRetryLines_ ? onlyAcceptRetryLines(log) : log.empty()) << log;
  }

  pid_t pid() const { return server_->pid(); }

  // Closing is not instant (a lingering close takes 500 ms): waits, bounded,
  // for the count to come down, and returns the last count seen.
  int descriptorsBackTo(int wanted, std::chrono::milliseconds patience = 10s) {
    auto deadline = Clock::now() + patience;
    int now = openDescriptors(pid());
    while (now != wanted && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = openDescriptors(pid());
    }
    return now;
  }

  int descriptorsOnceSettled() {
    int last = -1;
    int now = openDescriptors(pid());
    for (int i = 0; i < 100 && now != last; ++i) {
      std::this_thread::sleep_for(50ms);
      last = now;
      now = openDescriptors(pid());
    }
    return now;
  }

  std::unique_ptr<Child> server_;
  int baselineDescriptors_ = 0;
  long baselineKiB_ = 0;
  bool allowRetryLines_ = false;
};

std::size_t endedMembers(Swarm& swarm) {
  std::size_t ended = 0;
  for (std::size_t i = 0; i < swarm.size(); ++i) ended += swarm[i].ended ? 1 : 0;
  return ended;
}

// Request n of a pipeline: every other one is a redirect whose Location line
// carries n back (and whose reply echoes the padding twice), so the order of
// the replies shows.
std::string pipelinedRequest(std::size_t n, std::size_t pad = 300) {
  if (n % 2 == 0) return "GET /health?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: pipeline\r\n\r\n";
  return "GET /./health?n=" + std::to_string(n) + "&pad=" + std::string(pad, 'p') +
         " HTTP/1.1\r\nHost: pipeline\r\n\r\n";
}

bool answersInOrder(std::size_t n, const Reply& reply) {
  if (n % 2 == 0) return reply.status == 200;
  return reply.status == 307 && reply.location.rfind("/health?n=" + std::to_string(n) + "&", 0) == 0;
}

TEST_F(Stress, TenThousandIdleKeepAliveConnectionsAreHeldAndAllServedAfterwards) {
  Swarm swarm("127.0.0.2", kPort);
  std::size_t replies = 0;
  std::size_t notOk = 0;
  swarm.onReceived = [&](std::size_t i) {
    while (auto reply = swarm[i].replies.next()) {
      ++replies;
      if (reply->status != 200) ++notOk;
    }
  };
  ASSERT_TRUE(swarm.connect(kIdleConnections, kPatience, [&](std::size_t i, int) { swarm.send(i, kProbe); }));
  ASSERT_TRUE(swarm.runUntil([&] { return replies == kIdleConnections; }, kPatience)) << replies;
  ASSERT_EQ(descriptorsBackTo(baselineDescriptors_ + static_cast<int>(kIdleConnections)),
            baselineDescriptors_ + static_cast<int>(kIdleConnections));

  swarm.runFor(1s);  // all idle: nothing may arrive, nothing may be closed
  long heldKiB = residentKiB(pid());
  EXPECT_EQ(endedMembers(swarm), 0u);
  EXPECT_EQ(replies, kIdleConnections) << "bytes arrived on idle connections";

  for (std::size_t i = 0; i < swarm.size(); ++i) swarm.send(i, kProbe);
  ASSERT_TRUE(swarm.runUntil([&] { return replies == 2 * kIdleConnections; }, kPatience)) << replies;
  EXPECT_EQ(notOk, 0u);
  EXPECT_EQ(endedMembers(swarm), 0u);

  long perConnection = (heldKiB - baselineKiB_) * 1024 / static_cast<long>(kIdleConnections);
  std::cout << "stress: idle keep-alive connections held=" << kIdleConnections
            << " served afterwards=" << replies - kIdleConnections << " (" << notOk << " not 200)\n"
            << "stress: idle server VmRSS before=" << baselineKiB_ << " KiB held=" << heldKiB
            << " KiB peak=" << peakResidentKiB(pid()) << " KiB per-connection=" << perConnection
            << " bytes (target <= 256)" << std::endl;
  swarm.closeAll();
}

TEST_F(Stress, FiveHundredPeersSendingOneByteEveryFewMillisecondsAreAllServed) {
  constexpr std::size_t kPeers = 500;
  constexpr std::size_t kEveryNthTick = 3;  // a byte every third 2 ms tick
  // A plain probe, a body that has to be read and thrown away, a redirect.
  const std::string script =
      "GET /health HTTP/1.1\r\nHost: slow\r\nUser-Agent: stress\r\n\r\n"
      "POST /health HTTP/1.1\r\nHost: slow\r\nContent-Length: 16\r\n\r\n0123456789abcdef"
      "GET /x/../health?slow=1 HTTP/1.1\r\nHost: slow\r\n\r\n";
  const std::vector<int> expected = {200, 200, 307};

  Swarm swarm("127.0.0.3", kPort);
  std::vector<std::size_t> progress(kPeers, 0);
  std::vector<std::size_t> answered(kPeers, 0);
  std::size_t replies = 0;
  std::size_t wrong = 0;
  swarm.onReceived = [&](std::size_t i) {
    while (auto reply = swarm[i].replies.next()) {
      std::size_t k = answered[i]++;
      ++replies;
      bool right = k < expected.size() && reply->status == expected[k] &&
                   (reply->status != 307 || reply->location == "/health?slow=1");
      if (!right) ++wrong;
    }
  };
  ASSERT_TRUE(swarm.connect(kPeers, kPatience));
  std::size_t tick = 0;
  auto start = Clock::now();
  auto sendNextBytes = [&] {
    ++tick;
    for (std::size_t i = 0; i < kPeers; ++i) {
      if ((tick + i) % kEveryNthTick != 0 || progress[i] == script.size()) continue;
      swarm.send(i, std::string_view(script).substr(progress[i]++, 1));
    }
  };
  ASSERT_TRUE(swarm.runUntil([&] { return replies == kPeers * expected.size() || endedMembers(swarm) > 0; },
                             kPatience, sendNextBytes, 2ms));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(replies, kPeers * expected.size());
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(endedMembers(swarm), 0u) << "the server closed a slow peer";

  std::cout << "stress: slow peers=" << kPeers << " bytes each=" << script.size()
            << " one byte every ~" << 2 * kEveryNthTick << " ms, replies=" << replies << " (" << wrong
            << " wrong) in " << took.count() << " ms, server VmRSS before=" << baselineKiB_
            << " KiB peak=" << peakResidentKiB(pid()) << " KiB" << std::endl;
  swarm.closeAll();
}

TEST_F(Stress, AThousandPeersResettingMidRequestAndMidReplyLeaveNothingBehind) {
  constexpr std::size_t kPeers = 1000;  // even: mid-request, odd: mid-reply
  // Replies to one burst (about 250 KB) are more than the two socket buffers
  // between server and peer hold: the server is left in the middle of writing.
  constexpr std::size_t kBurst = 60;
  constexpr std::size_t kPad = 2000;
  const std::string post =
      "POST /health HTTP/1.1\r\nHost: reset\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b');
  std::string burst;
  for (std::size_t n = 0; n < kBurst; ++n) burst += pipelinedRequest(2 * n + 1, kPad);
  std::size_t burstReplyBytes = 0;
  {
    Peer sample(kPort);
    sample.send(pipelinedRequest(1, kPad));
    burstReplyBytes = kBurst * sample.readReply().size();
  }

  Swarm swarm("127.0.0.4", kPort);
  std::size_t replyStarted = 0;
  swarm.onReceived = [&](std::size_t i) {
    // The first bytes of the replies arrived: stop reading, so that the
    // server is left with replies it cannot send.
    if (i % 2 == 1 && swarm[i].reading) {
      swarm.setReading(i, false);
      ++replyStarted;
    }
  };
  ASSERT_TRUE(swarm.connect(kPeers, kPatience, [&](std::size_t i, int fd) {
    if (i % 2 == 0) {
      // Cut anywhere: in the request line, the header lines or the body.
      std::size_t cut = 1 + (i * 7919) % (post.size() - 1);
      swarm.send(i, std::string_view(post).substr(0, cut));
      return;
    }
    // A small window and small segments keep the server's send buffer small too.
    int window = 4096;
    int segment = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    swarm.send(i, burst);
  }));
  auto requestsSent = [&] {
    for (std::size_t i = 0; i < kPeers; i += 2)
      if (swarm[i].pendingSend() > 0) return false;
    return true;
  };
  ASSERT_TRUE(swarm.runUntil([&] { return replyStarted == kPeers / 2 && requestsSent(); }, kPatience))
      << replyStarted;
  ASSERT_EQ(descriptorsBackTo(baselineDescriptors_ + static_cast<int>(kPeers)),
            baselineDescriptors_ + static_cast<int>(kPeers));
  swarm.runFor(200ms);  // the server fills the windows and waits to write
  EXPECT_EQ(endedMembers(swarm), 0u);

  std::uint64_t delivered = 0;
  for (std::size_t i = 1; i < kPeers; i += 2) {
    int queued = 0;
    ::ioctl(swarm[i].fd, FIONREAD, &queued);
    delivered += swarm[i].bytesReceived + static_cast<std::uint64_t>(queued);
  }
  for (std::size_t i = 0; i < kPeers; ++i) swarm.reset(i);

  std::cout << "stress: resets=" << kPeers << " (mid-request=" << kPeers / 2 << " mid-reply=" << kPeers / 2
            << "), mid-reply peers had " << delivered / (kPeers / 2) << " of " << burstReplyBytes
            << " reply bytes each when they reset, server VmRSS before=" << baselineKiB_
            << " KiB peak=" << peakResidentKiB(pid()) << " KiB" << std::endl;
}

TEST_F(Stress, TenThousandPipelinedRequestsReadLateComeBackInOrderInBoundedMemory) {
  constexpr std::size_t kRequests = 10000;
  // Far less than the replies (over 4 MB) would take if the server kept them.
  constexpr long kBoundKiB = 1024;
  std::string all;
  std::vector<std::size_t> endOf;  // where each request ends in `all`
  for (std::size_t n = 0; n < kRequests; ++n) {
    all += pipelinedRequest(n);
    endOf.push_back(all.size());
  }

  Swarm swarm("127.0.0.5", kPort);
  ASSERT_TRUE(swarm.connect(1, kPatience, [](std::size_t, int fd) {
    // Small buffers on this side and small segments (which keep the
    // server's send buffer small): the server meets a full window early.
    int buffer = 16384;
    int segment = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }));
  Swarm::Member& peer = swarm[0];
  swarm.setReading(0, false);
  swarm.send(0, all);

  // Not reading, until sending has made no progress for a second.
  std::size_t lastPending = peer.pendingSend();
  auto lastProgress = Clock::now();
  ASSERT_TRUE(swarm.runUntil(
      [&] {
        if (peer.pendingSend() != lastPending) {
          lastPending = peer.pendingSend();
          lastProgress = Clock::now();
        }
        return Clock::now() - lastProgress > 1s;
      },
      kPatience));
  std::size_t sentBeforeReading =
      static_cast<std::size_t>(std::upper_bound(endOf.begin(), endOf.end(), all.size() - lastPending) - endOf.begin());
  long stalledKiB = residentKiB(pid());
  EXPECT_FALSE(peer.ended);

  std::size_t replies = 0;
  std::size_t outOfOrder = 0;
  swarm.onReceived = [&](std::size_t) {
    while (auto reply = peer.replies.next()) {
      if (!answersInOrder(replies, *reply)) ++outOfOrder;
      ++replies;
    }
  };
  swarm.setReading(0, true);
  ASSERT_TRUE(swarm.runUntil([&] { return replies == kRequests || peer.ended; }, kPatience)) << replies;
  EXPECT_EQ(replies, kRequests);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_TRUE(peer.replies.wellFormed());
  long peakKiB = peakResidentKiB(pid());

  std::cout << "stress: pipelined requests=" << kRequests << " on one connection, " << sentBeforeReading
            << " sent before the peer read anything, replies in order=" << replies - outOfOrder
            << ", server VmRSS before=" << baselineKiB_ << " KiB stalled=" << stalledKiB
            << " KiB peak=" << peakKiB << " KiB" << std::endl;
  if (!kSanitized) {
    EXPECT_LT(peakKiB - baselineKiB_, kBoundKiB);
  }
  swarm.closeAll();
}

struct Exchange {
  std::string request;
  int status;
};

// What a busy prober mix looks like, pipelined: every kind of request the
// server answers without closing, bodies included.
const std::vector<Exchange> kMix = {
    {"GET /health HTTP/1.1\r\nHost: mix\r\n\r\n", 200},
    {"POST /health HTTP/1.1\r\nHost: mix\r\nContent-Length: 11\r\n\r\nhello world", 200},
    {"GET /nope HTTP/1.1\r\nHost: mix\r\n\r\n", 404},
    {"PUT /health HTTP/1.1\r\nHost: mix\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200},
    {"GET //health?q=1 HTTP/1.1\r\nHost: mix\r\n\r\n", 307},
    {"OPTIONS * HTTP/1.1\r\nHost: mix\r\n\r\n", 200},
    {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
};

TEST_F(Stress, MemoryDoesNotGrowWithTheNumberOfRequestsServed) {
  constexpr std::size_t kConnections = 4;
  constexpr std::size_t kBatch = 50;
  constexpr std::size_t kWarmUp = 10000;
  constexpr std::size_t kMeasured = 100000;
  constexpr long kBoundKiB = 256;

  struct Lane {
    std::size_t sentCount = 0;
    std::size_t answered = 0;
  };
  Swarm swarm("127.0.0.6", kPort);
  ASSERT_TRUE(swarm.connect(kConnections, kPatience));
  std::vector<Lane> lanes(kConnections);
  std::size_t toSend = 0;
  std::size_t replies = 0;
  std::size_t wrong = 0;
  auto refill = [&](std::size_t i) {
    std::string batch;
    for (std::size_t k = 0; k < kBatch && toSend > 0; ++k, --toSend)
      batch += kMix[lanes[i].sentCount++ % kMix.size()].request;
    if (!batch.empty()) swarm.send(i, batch);
  };
  swarm.onReceived = [&](std::size_t i) {
    Lane& lane = lanes[i];
    while (auto reply = swarm[i].replies.next()) {
      if (reply->status != kMix[lane.answered++ % kMix.size()].status) ++wrong;
      ++replies;
    }
    if (lane.answered == lane.sentCount) refill(i);
  };
  auto serve = [&](std::size_t count) {
    std::size_t goal = replies + count;
    toSend = count;
    for (std::size_t i = 0; i < kConnections; ++i) refill(i);
    return swarm.runUntil([&] { return replies == goal || endedMembers(swarm) > 0; }, kPatience) &&
           replies == goal;
  };

  ASSERT_TRUE(serve(kWarmUp)) << replies;
  long warmKiB = residentKiB(pid());
  auto start = Clock::now();
  ASSERT_TRUE(serve(kMeasured)) << replies;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  long afterKiB = residentKiB(pid());
  EXPECT_EQ(wrong, 0u);

  std::cout << "stress: requests=" << kMeasured << " after " << kWarmUp << " warm-up on " << kConnections
            << " connections (" << kBatch << " pipelined at a time) in " << took.count()
            << " ms, server VmRSS warm=" << warmKiB << " KiB after=" << afterKiB
            << " KiB growth=" << afterKiB - warmKiB << " KiB" << std::endl;
  if (!kSanitized) {
    EXPECT_LE(afterKiB - warmKiB, kBoundKiB);
  }
  swarm.closeAll();
}

TEST_F(Stress, RunningOutOfDescriptorsBacksOffAndServesEveryPeerOnceDescriptorsFree) {
  allowRetryLines_ = true;
  constexpr std::size_t kPeers = 300;
  constexpr int kRoom = 50;
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight{static_cast<rlim_t>(baselineDescriptors_ + kRoom), saved.rlim_max};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  struct Restore {
    pid_t pid;
    rlimit limit;
    ~Restore() { ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
  } restore{pid(), saved};
  // Descriptors inherited with high numbers take no room under the limit.
  std::vector<long> inUse = descriptorsOf(pid());
  auto room = static_cast<std::size_t>(baselineDescriptors_ + kRoom) -
              static_cast<std::size_t>(std::count_if(inUse.begin(), inUse.end(), [&](long fd) {
                return fd < static_cast<long>(tight.rlim_cur);
              }));

  Swarm swarm("127.0.0.7", kPort);
  std::vector<bool> answered(kPeers, false);
  std::size_t served = 0;
  bool leaveWhenServed = false;
  swarm.onReceived = [&](std::size_t i) {
    if (auto reply = swarm[i].replies.next(); reply && reply->status == 200 && !answered[i]) {
      answered[i] = true;
      ++served;
      if (leaveWhenServed) swarm.close(i);
    }
  };
  // The peers that do not fit wait in the listen queue, their request sent.
  ASSERT_TRUE(swarm.connect(kPeers, kPatience, [&](std::size_t i, int) { swarm.send(i, kProbe); }));

  std::string log;
  auto readLog = [&] { log = server_->standardErrorSoFar(); };
  ASSERT_TRUE(swarm.runUntil([&] { return log.find("retrying in 1s") != std::string::npos; }, kPatience,
                             readLog, 50ms))
      << log;
  std::size_t servedAtTheLimit = served;
  EXPECT_EQ(servedAtTheLimit, room);

  // Every peer served leaves at once and so makes room for the next.
  auto freed = Clock::now();
  leaveWhenServed = true;
  for (std::size_t i = 0; i < kPeers; ++i)
    if (answered[i]) swarm.close(i);
  ASSERT_TRUE(swarm.runUntil([&] { return served == kPeers; }, kPatience, readLog, 50ms)) << served;
  auto recovered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - freed);
  readLog();

  std::cout << "stress: descriptors exhausted at server limit=" << tight.rlim_cur << " (" << room
            << " free), peers=" << kPeers << " served at the limit=" << servedAtTheLimit
            << " served in all=" << served << ", accept-retry lines=" << linesIn(log)
            << " (back-off up to 1s), the rest served within " << recovered.count()
            << " ms of the first peers leaving" << std::endl;
}

// --- bursts of huge unfinished heads ---

// About a megabyte of a head that never ends, in each of the shapes a peer
// can give it: many long field lines, one long target, one long field line.
struct HeadShape {
  const char* name;
  std::string bytes;
};

std::vector<HeadShape> hugeHeadShapes() {
  const std::string start = "GET /health HTTP/1.1\r\nHost: burst\r\n";
  std::string fields = start;
  for (int i = 0; i < 499; ++i) fields += "X-Fill: " + std::string(1990, 'f') + "\r\n";
  return {
      {"fields", fields},
      {"target", "GET /" + std::string(1040000, 't') + " HTTP/1.1\r\nHost: burst\r\n"},
      {"field-line", start + "X-Fill: " + std::string(1040000, 'l')},
  };
}

TEST_F(Stress, BurstsOfHugeUnfinishedHeadsGiveTheirMemoryBack) {
  constexpr std::size_t kPeers = 200;
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr long kBoundKiB = 8 * 1024;

  for (const HeadShape& shape : hugeHeadShapes()) {
    long beforeKiB = residentKiB(pid());
    Swarm swarm("127.0.0.7", kPort);
    ASSERT_TRUE(swarm.connect(kPeers, kPatience)) << shape.name;
    // Each peer sends its head in pieces, so the client holds one piece per
    // peer rather than a copy of every head.
    std::vector<std::size_t> sent(kPeers, 0);
    std::size_t probes = 0;
    std::size_t probesOk = 0;
    auto topUp = [&] {
      for (std::size_t i = 0; i < kPeers; ++i) {
        if (swarm[i].ended || swarm[i].pendingSend() > 0 || sent[i] == shape.bytes.size()) continue;
        std::size_t n = std::min(kPiece, shape.bytes.size() - sent[i]);
        swarm.send(i, std::string_view(shape.bytes).substr(sent[i], n));
        sent[i] += n;
      }
      // The server answers probes while the burst is on: one each round
      // of sending.
      ++probes;
      if (probeStatusLine("127.0.0.1") == "HTTP/1.1 200 OK") ++probesOk;
    };
    auto allSent = [&] {
      for (std::size_t i = 0; i < kPeers; ++i)
        if (sent[i] < shape.bytes.size() || swarm[i].pendingSend() > 0) return false;
      return true;
    };
    topUp();
    ASSERT_TRUE(swarm.runUntil(allSent, kPatience, topUp)) << shape.name;
    swarm.runFor(300ms);
    long heldKiB = residentKiB(pid());
    EXPECT_EQ(endedMembers(swarm), 0u) << shape.name << ": an unfinished head was answered";
    EXPECT_EQ(probeStatusLine("127.0.0.1"), "HTTP/1.1 200 OK") << shape.name;

    swarm.closeAll();
    ASSERT_EQ(descriptorsBackTo(baselineDescriptors_), baselineDescriptors_) << shape.name;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(probeStatusLine("127.0.0.1"), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(200ms);
    long afterKiB = residentKiB(pid());

    std::cout << "stress: " << kPeers << " peers holding a " << shape.bytes.size() << "-byte unfinished head ("
              << shape.name << "): server VmRSS before=" << baselineKiB_ << " KiB held=" << heldKiB
              << " KiB (" << (heldKiB - beforeKiB) * 1024 / static_cast<long>(kPeers)
              << " bytes per peer) after=" << afterKiB << " KiB; probes answered during the burst "
              << probesOk << "/" << probes << std::endl;
    EXPECT_GT(probes, 0u) << shape.name;
    EXPECT_EQ(probesOk, probes) << shape.name;
    if (!kSanitized) {
      EXPECT_LE(afterKiB - baselineKiB_, kBoundKiB) << shape.name;
    }
  }
}

// --- peers that never pause ---

// The CPUs this process may run on.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

bool runOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return !cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Generous for a loaded test machine: an answered probe takes well under a
// millisecond when the server has nothing else to do.
constexpr double kLongestProbeMs = 100;
constexpr auto kBusyWindow = 5s;
// A probe not answered by then counts as unanswered, and the next one follows.
constexpr auto kProbePatience = 1s;

// What a prober saw beside busy peers.
struct ProbeFigures {
  std::size_t peers = 0;
  std::size_t probes = 0;
  std::size_t unanswered = 0;
  std::vector<double> waitsMs;  // of the answered probes, in ascending order
  std::uint64_t repliedBytes = 0;
  std::size_t peersEnded = 0;
};

// The server on at most two CPUs and at most half of them (it starts a loop
// per CPU it may use), its peers on the others: a few peers then keep every
// loop of the server busy, as many more would on a larger host.
class BusyPeers : public Stress {
 protected:
  void SetUp() override {
    std::vector<int> all = allowedCpus();
    allCpus_ = all;
    std::size_t serverCount = std::clamp<std::size_t>(all.size() / 2, 1, 2);
    std::vector<int> server(all.begin(), all.begin() + static_cast<long>(std::min(serverCount, all.size())));
    peerCpus_.assign(all.begin() + static_cast<long>(server.size()), all.end());
    if (peerCpus_.empty()) peerCpus_ = all;
    runOn(server);  // the server inherits it
    Stress::SetUp();
    runOn(peerCpus_);
  }
  void TearDown() override {
    Stress::TearDown();
    runOn(allCpus_);
  }

  // Twice as many peers as the server has loops pipeline GET /health with
  // no pause for `window`, reading every reply or none, while a prober opens
  // a new connection every 50 ms and times its GET /health from the connect
  // to the end of the reply.
  ProbeFigures probeBesideBusyPeers(bool peersRead, std::chrono::milliseconds window);

  std::vector<int> peerCpus_;
  std::vector<int> allCpus_;
};

// The requests a busy peer sends over and over: whole requests, so that the
// stream stays well formed wherever a send stops.
std::string busyBatch() {
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "GET /health HTTP/1.1\r\nHost: busy\r\n\r\n";
  return batch;
}

// One busy peer on its own thread: keeps its socket full and, when it reads,
// drains what comes back without looking at it. Counts the bytes received;
// notes whether the server ended the stream.
void pipelineWithoutPause(int fd, bool reads, const std::string& batch, const std::atomic<bool>& stop,
                          std::uint64_t& received, bool& ended) {
  std::vector<char> sink(1 << 16);
  std::size_t offset = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    bool moved = false;
    ssize_t n = ::send(fd, batch.data() + offset, batch.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset = (offset + static_cast<std::size_t>(n)) % batch.size();
      moved = true;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ended = true;
      return;
    }
    if (reads) {
      ssize_t got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (got > 0) {
        received += static_cast<std::uint64_t>(got);
        moved = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended = true;
        return;
      }
    }
    if (!moved) {
      pollfd want{fd, static_cast<short>(POLLOUT | (reads ? POLLIN : 0)), 0};
      ::poll(&want, 1, 10);
    }
  }
}

// One probe: the milliseconds from the connect to the end of the head of a
// 200 reply (a GET /health reply has no body), or a negative value when none
// came within the patience.
double timedProbe(std::chrono::milliseconds patience) {
  auto start = Clock::now();
  auto deadline = start + patience;
  int fd = connectTcp("127.0.0.1", kPort);
  if (fd < 0) return -1;
  std::string reply;
  bool sent = ::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kProbe.size());
  while (sent && reply.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd want{fd, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&want, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    char bytes[1024];
    ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) break;
    reply.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || reply.find("\r\n\r\n") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ProbeFigures BusyPeers::probeBesideBusyPeers(bool peersRead, std::chrono::milliseconds window) {
  ProbeFigures figures;
  std::size_t peers = 2 * static_cast<std::size_t>(std::max(1, threadsOf(pid())));
  figures.peers = peers;
  const std::string batch = busyBatch();
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  std::vector<std::uint64_t> received(peers, 0);
  std::vector<char> ended(peers, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < peers; ++i) {
    int fd = connectTcp("127.0.0.8", kPort);
    if (fd < 0) break;
    if (!peersRead) {
      // A small window: the replies it leaves unread soon fill it, and the
      // server meets a peer that takes nothing.
      int buffer = 16384;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), peers) << "could not connect every busy peer";
  for (std::size_t i = 0; i < fds.size(); ++i)
    threads.emplace_back([&, i] {
      bool gone = false;
      pipelineWithoutPause(fds[i], peersRead, batch, stop, received[i], gone);
      ended[i] = gone;
    });

  std::this_thread::sleep_for(200ms);  // the peers are at full pace
  auto end = Clock::now() + window;
  auto next = Clock::now();
  while (next < end && Clock::now() < end) {
    double waited = timedProbe(kProbePatience);
    ++figures.probes;
    if (waited < 0) ++figures.unanswered;
    else figures.waitsMs.push_back(waited);
    next += 50ms;
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    figures.repliedBytes += received[i];
    figures.peersEnded += ended[i] ? 1 : 0;
    ::close(fds[i]);
  }
  std::sort(figures.waitsMs.begin(), figures.waitsMs.end());
  return figures;
}

void reportProbes(const char* what, const ProbeFigures& figures) {
  const std::vector<double>& waits = figures.waitsMs;
  auto at = [&](double share) { return waits.empty() ? -1.0 : waits[static_cast<std::size_t>(share * (waits.size() - 1))]; };
  std::cout << "stress: " << figures.peers << " busy peers " << what << ", probes=" << figures.probes
            << " unanswered=" << figures.unanswered << " wait ms p50=" << at(0.5) << " p99=" << at(0.99)
            << " max=" << at(1.0) << ", reply bytes the peers read=" << figures.repliedBytes << std::endl;
}

// Every probe accepted and answered within the bound, and no busy peer cut off.
void expectEveryProbeAnsweredAtOnce(const ProbeFigures& figures) {
  EXPECT_GE(figures.probes, 50u);
  EXPECT_EQ(figures.unanswered, 0u);
  ASSERT_FALSE(figures.waitsMs.empty());
  EXPECT_LE(figures.waitsMs.back(), kLongestProbeMs);
  EXPECT_EQ(figures.peersEnded, 0u) << "the server ended a busy peer's connection";
}

TEST_F(BusyPeers, PipeliningPeersThatNeverPauseLeaveEveryProbeAcceptedAndAnsweredAtOnce) {
  ProbeFigures figures = probeBesideBusyPeers(true, kBusyWindow);
  reportProbes("reading every reply", figures);
  expectEveryProbeAnsweredAtOnce(figures);
  EXPECT_GT(figures.repliedBytes, 0u) << "the busy peers got nothing";
}

TEST_F(BusyPeers, PipeliningPeersThatNeverReadLeaveEveryProbeAcceptedAndAnsweredAtOnce) {
  ProbeFigures figures = probeBesideBusyPeers(false, kBusyWindow);
  reportProbes("reading nothing", figures);
  expectEveryProbeAnsweredAtOnce(figures);
}

}  // namespace
}  // namespace vantrel::test
