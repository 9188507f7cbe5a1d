// The kqueue behaviours that the project's kevent layer (tests/support/
// kevent_shim.cpp) models, checked through kevent() itself: over the layer in
// the kqueue-shim build, and against the kernel on macOS, which is where the
// model is held to the truth.
#if defined(__APPLE__) || defined(VANTREL_KQUEUE_SHIM)

#include <fcntl.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wire.h"

namespace vantrel {
namespace {

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

class KeventModel : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, which may then find descriptors
  // that still hold -1.
  void SetUp() override {
    kq = ::kqueue();
    ASSERT_GE(kq, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (int fd : pair) setNonBlocking(fd);
  }
  void TearDown() override {
    for (int fd : {kq, pair[0], pair[1]})
      if (fd >= 0) ::close(fd);
  }

  // Returns 0, or -1 with errno set: with no room for events, kevent() cannot hand a failed change
  // back as one. For the same reason it returns at once despite the null timeout.
  int change(int fd, int16_t filter, uint16_t flags) {
    struct kevent c;
    EV_SET(&c, fd, filter, flags, 0, 0, nullptr);
    return ::kevent(kq, &c, 1, nullptr, 0, nullptr);
  }
  std::vector<struct kevent> take(int capacity, int timeoutMs) {
    std::vector<struct kevent> events(capacity);
    // Splits milliseconds into seconds and nanoseconds: 5000 gives {5, 0}, and 50 gives {0,
    // 50000000}.
    struct timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    int n = ::kevent(kq, nullptr, 0, events.data(), capacity, &timeout);
    EXPECT_GE(n, 0);
    // A failed call returns -1, which as a size would be huge, so it becomes an empty list.
    events.resize(n < 0 ? 0 : n);
    return events;
  }

  int kq = -1;
  int pair[2] = {-1, -1};
};

TEST_F(KeventModel, ReadinessGoneBeforeDeliveryIsNotDelivered) {
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  setNonBlocking(other[0]);
  for (int fd : {pair[0], other[0]}) ASSERT_EQ(change(fd, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  ASSERT_EQ(::write(other[1], "x", 1), 1);
  // Both sockets are ready, but room for one event leaves the other's queued. Which one comes
  // first is not fixed, so both are drained below.
  ASSERT_EQ(take(1, 5000).size(), 1u);
  char byte;
  for (int fd : {pair[0], other[0]}) ASSERT_EQ(::read(fd, &byte, 1), 1);  // both drained
  EXPECT_TRUE(take(4, 50).empty()) << "the second socket's readiness had gone";
  ::close(other[0]);
  ::close(other[1]);
}

TEST_F(KeventModel, QueuedEventsOfAClosedDescriptorAreDropped) {
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  // The byte is already there: adding a filter reports a condition that holds at that moment, not
  // just later changes.
  ASSERT_EQ(change(pair[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
  ASSERT_EQ(change(pair[0], EVFILT_WRITE, EV_ADD | EV_CLEAR), 0);
  ASSERT_EQ(take(1, 5000).size(), 1u);  // one of the two; the other is pending
  ::close(pair[0]);
  EXPECT_TRUE(take(4, 50).empty());
  // Keeps TearDown from closing the same number a second time.
  pair[0] = -1;
}

TEST_F(KeventModel, WriteFilterReportsEndOfFileAfterLocalShutdownOfSending) {
  ASSERT_EQ(change(pair[0], EVFILT_WRITE, EV_ADD | EV_CLEAR), 0);
  // Takes the first report of room to write. EV_CLEAR then resets the filter, so the next event
  // must come from the shutdown.
  auto events = take(4, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].flags & EV_EOF);
  ASSERT_EQ(::shutdown(pair[0], SHUT_WR), 0);
  events = take(4, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].filter, EVFILT_WRITE);
  EXPECT_TRUE(events[0].flags & EV_EOF);
  EXPECT_EQ(events[0].fflags, 0u) << "a shutdown is no error";
}

TEST_F(KeventModel, EndOfFileCarriesTheSocketErrorInFflags) {
  int client = -1;
  int server = -1;
  ASSERT_TRUE(test::loopbackTcpPair(client, server));
  setNonBlocking(server);
  ASSERT_EQ(change(server, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
  // Lingering for zero seconds makes close() send a reset instead of an orderly end, which is what
  // puts ECONNRESET in fflags.
  linger abort{1, 0};  // close with a reset
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(client);
  auto events = take(4, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].flags & EV_EOF);
  EXPECT_EQ(events[0].fflags, static_cast<uint32_t>(ECONNRESET));
  ::close(server);
}

TEST_F(KeventModel, FailedChangeInAWaitingCallComesBackAtOnce) {
  struct kevent bad;
  EV_SET(&bad, pair[0], EVFILT_READ, EV_DELETE, 0, 0, nullptr);  // never added
  struct kevent out[4];
  struct timespec patience{5, 0};
  auto start = std::chrono::steady_clock::now();
  // As `out` has room, the failure arrives as an event with EV_ERROR set and the errno in `data`,
  // so the call returns 1 and not -1.
  int n = ::kevent(kq, &bad, 1, out, 4, &patience);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(n, 1);
  EXPECT_TRUE(out[0].flags & EV_ERROR);
  EXPECT_EQ(out[0].data, ENOENT);
  // Nothing is registered on the queue, so a call that did wait would last the full 5 seconds,
  // well past this bound.
  EXPECT_LT(waited, std::chrono::seconds(2)) << "a failed change ends the call without a wait";
}

}  // namespace
}  // namespace vantrel

#endif
