// The readiness poller's contract, checked against whichever backend this
// build has (epoll, or kqueue over the shim): one test file for all of them.
#include "server/runtime/poller.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sockets.h"

namespace vantrel {
namespace {

// Long enough that a working poller always answers in time, short enough that
// checks for "no event" keep the suite quick.
constexpr int kAnswerMs = 5000;
constexpr int kQuietMs = 50;

struct SocketPair {
  int local = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    local = fds[0];
    peer = fds[1];
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    closeLocal();
    closePeer();
  }
  void closeLocal() {
    if (local >= 0) ::close(local);
    local = -1;
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  void send(const char* text) const { ASSERT_GT(::write(peer, text, 1), 0); }
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(poller.open()); }

  std::vector<PollEvent> waitEvents(int timeoutMs, int capacity = 16) {
    std::vector<PollEvent> events(capacity);
    int n = -1;
    EXPECT_EQ(poller.wait(events.data(), capacity, timeoutMs, n), 0);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, capacity);
    events.resize(n < 0 ? 0 : n);
    return events;
  }

  // Registers a socket with nothing to read: it must report nothing, since
  // write readiness is not watched until asked for.
  void addQuiet(const SocketPair& pair, void* token) {
    ASSERT_EQ(poller.add(pair.local, token), 0);
    EXPECT_TRUE(waitEvents(kQuietMs).empty());
  }

  Poller poller;
  SocketPair pair;
  int token = 0;
};

TEST_F(PollerTest, WriteReadinessIsReportedOnlyWhileWatched) {
  addQuiet(pair, &token);
  ASSERT_EQ(poller.watchWrites(pair.local, &token, true), 0);
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u) << "a socket with room is reported as soon as writes are watched";
  EXPECT_EQ(events[0].token, &token);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);
  ASSERT_EQ(poller.watchWrites(pair.local, &token, false), 0);
  char drain[256];
  pair.send("x");
  ASSERT_EQ(::read(pair.local, drain, sizeof drain), 1);
  ASSERT_GT(::write(pair.peer, "y", 1), 0);
  events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);
  EXPECT_FALSE(events[0].writable) << "write readiness is no longer watched";
}

// putFirst moves one token's event to the front of a batch and leaves the
// others in the order the poller gave them, wherever that event was; a token
// with no event in the batch changes nothing.
TEST_F(PollerTest, PutFirstMovesOneEventToTheFrontAndKeepsTheOthersInOrder) {
  SocketPair pairs[4];
  int tokens[4] = {};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(poller.add(pairs[i].local, &tokens[i]), 0);
    pairs[i].send("x");
  }
  PollBatch batch;
  ASSERT_EQ(poller.wait(batch, kPollBatch, kAnswerMs), 0);
  auto order = [this](const PollBatch& b) {
    std::vector<void*> seen;
    poller.each(b, [&](const PollEvent& event) { seen.push_back(event.token); });
    return seen;
  };
  std::vector<void*> given = order(batch);
  ASSERT_EQ(given.size(), 4u);
  for (void* first : given) {
    PollBatch moved = batch;
    poller.putFirst(moved, first);
    std::vector<void*> expected{first};
    for (void* token : given)
      if (token != first) expected.push_back(token);
    EXPECT_EQ(order(moved), expected);
  }
  int absent = 0;
  PollBatch unchanged = batch;
  poller.putFirst(unchanged, &absent);
  EXPECT_EQ(order(unchanged), given);
}

TEST_F(PollerTest, ReadAndWriteReadinessOfOneSocketArriveAsOneEvent) {
  pair.send("x");
  ASSERT_EQ(poller.add(pair.local, &token), 0);
  ASSERT_EQ(poller.watchWrites(pair.local, &token, true), 0);
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, &token);
  EXPECT_TRUE(events[0].readable);
  EXPECT_TRUE(events[0].writable);
}

TEST_F(PollerTest, DataIsReportedOnceUntilMoreArrives) {
  SocketPair idle;
  int idleToken = 0;
  addQuiet(pair, &token);
  addQuiet(idle, &idleToken);
  for (int round = 0; round < 2; ++round) {
    pair.send("x");  // the earlier byte stays unread: only new data is an edge
    auto events = waitEvents(kAnswerMs);
    ASSERT_EQ(events.size(), 1u) << "round " << round;
    EXPECT_EQ(events[0].token, &token);
    EXPECT_TRUE(events[0].readable);
    EXPECT_TRUE(waitEvents(kQuietMs).empty()) << "round " << round;
  }
}

TEST_F(PollerTest, TimeoutWithNothingReadyReturnsNoEvents) {
  addQuiet(pair, &token);
  EXPECT_TRUE(waitEvents(kQuietMs).empty());
  EXPECT_TRUE(waitEvents(0).empty());
}

TEST_F(PollerTest, RemovedSocketReportsNothing) {
  addQuiet(pair, &token);
  poller.remove(pair.local);
  pair.send("x");
  pair.closePeer();
  EXPECT_TRUE(waitEvents(kQuietMs).empty());
}

TEST_F(PollerTest, SocketCanBeAddedAgainAfterRemove) {
  addQuiet(pair, &token);
  poller.remove(pair.local);
  int other = 0;
  addQuiet(pair, &other);
  pair.send("x");
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, &other);
}

TEST_F(PollerTest, PeerCloseMakesSocketReadableAndReadSeesEnd) {
  addQuiet(pair, &token);
  pair.closePeer();
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, &token);
  EXPECT_TRUE(events[0].readable);
  char byte;
  EXPECT_EQ(::read(pair.local, &byte, 1), 0);
}

TEST_F(PollerTest, AddOfClosedDescriptorFailsWithEbadf) {
  int fd = pair.local;
  pair.closeLocal();
  EXPECT_EQ(poller.add(fd, &token), EBADF);
}

TEST_F(PollerTest, DescriptorNumberReusedAfterCloseReportsTheNewToken) {
  // Closing drops the registration without remove() (kqueue and epoll both
  // do); the next socket that gets the number must be reported with its own
  // token, never the old one.
  addQuiet(pair, &token);
  int number = pair.local;
  pair.closeLocal();
  SocketPair next;
  if (next.local != number) {
    ASSERT_EQ(::dup2(next.local, number), number);
    ::close(next.local);
    next.local = number;
  }
  int nextToken = 0;
  addQuiet(next, &nextToken);
  next.send("x");
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, &nextToken);
}

TEST_F(PollerTest, ReadinessOfAClosedSocketIsNeverReported) {
  // Ready both ways, taken one at a time: whatever of it is still pending
  // when the socket closes must go with it, as its token may be gone too.
  pair.send("x");
  ASSERT_EQ(poller.add(pair.local, &token), 0);
  ASSERT_EQ(poller.watchWrites(pair.local, &token, true), 0);
  ASSERT_EQ(waitEvents(kAnswerMs, 1).size(), 1u);
  pair.closeLocal();
  for (const PollEvent& event : waitEvents(kQuietMs)) EXPECT_NE(event.token, &token);
}

TEST_F(PollerTest, LocalShutdownOfSendingIsNoHangup) {
  // The peer can still send: a lingering close waits for exactly that.
  addQuiet(pair, &token);
  ASSERT_EQ(poller.watchWrites(pair.local, &token, true), 0);
  ASSERT_EQ(::shutdown(pair.local, SHUT_WR), 0);
  for (const PollEvent& event : waitEvents(kQuietMs)) {
    EXPECT_FALSE(event.hangup) << "only this side's sending has ended";
  }
  ASSERT_EQ(poller.watchWrites(pair.local, &token, false), 0);
  pair.send("x");
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);
  EXPECT_FALSE(events[0].hangup);
  char byte;
  EXPECT_EQ(::read(pair.local, &byte, 1), 1);
}

TEST_F(PollerTest, PeerResetIsAHangupAndTheNextReadEnds) {
  int client = -1;
  int server = -1;
  ASSERT_TRUE(test::loopbackTcpPair(client, server));
  ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
  ASSERT_EQ(poller.add(server, &token), 0);
  EXPECT_TRUE(waitEvents(kQuietMs).empty());
  linger abort{1, 0};  // close with a reset
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(client);
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);
  EXPECT_TRUE(events[0].hangup);
  // The owner learns the end from its own read, which must not block: the
  // reset itself, or end of stream where the poller has taken the error.
  char byte;
  ssize_t n = ::read(server, &byte, 1);
  int err = errno;
  EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << n << " " << err;
  ::close(server);
}

TEST_F(PollerTest, EveryReadySocketIsReportedWhenCapacityIsOne) {
  constexpr int kSockets = 3;
  SocketPair pairs[kSockets];
  int tokens[kSockets] = {};
  std::set<void*> seen;
  for (int i = 0; i < kSockets; ++i) {
    pairs[i].send("x");
    ASSERT_EQ(poller.add(pairs[i].local, &tokens[i]), 0);
  }
  // A backend may split one socket's readiness over two short batches, but
  // none may be lost.
  for (int round = 0; round < 4 * kSockets && seen.size() < kSockets; ++round) {
    for (const PollEvent& event : waitEvents(kAnswerMs, 1)) {
      if (event.readable) seen.insert(event.token);
    }
  }
  EXPECT_EQ(seen, (std::set<void*>{&tokens[0], &tokens[1], &tokens[2]}));
}

TEST_F(PollerTest, WakeFromAnotherThreadEndsABlockedWait) {
  addQuiet(pair, &token);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    poller.wake();
  });
  std::vector<PollEvent> events(4);
  int n = 0;
  ASSERT_EQ(poller.wait(events.data(), 4, kAnswerMs, n), 0);
  waker.join();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(events[0].token, nullptr);
}

TEST_F(PollerTest, WakeBeforeWaitEndsTheNextWaitOnlyOnce) {
  poller.wake();
  poller.wake();
  auto events = waitEvents(kAnswerMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, nullptr);
  EXPECT_TRUE(waitEvents(kQuietMs).empty());
}

TEST_F(PollerTest, InterruptedWaitReturnsNoEvents) {
  struct sigaction quiet{};
  quiet.sa_handler = [](int) {};  // no SA_RESTART: the wait is interrupted
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  std::atomic<bool> done{false};
  pthread_t waiter = ::pthread_self();
  // Signals until the wait has returned, as one that lands before the wait
  // begins is lost; a wait that swallows them all is ended by wake() instead,
  // and then reports the wake-up rather than nothing.
  std::thread interrupter([&] {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    while (!done.load() && std::chrono::steady_clock::now() < giveUp) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done.load()) poller.wake();
  });
  std::vector<PollEvent> events(4);
  int n = -1;
  int err = poller.wait(events.data(), 4, -1, n);
  done.store(true);
  interrupter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace vantrel
