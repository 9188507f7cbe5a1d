#pragma once
// One accepted socket with its read buffer and pending output, and the two
// ways of closing it. Owned by its connection task; lives on one loop.
//
// Errors in this room: socket reads return a byte count, 0 at the end of the
// stream and -errno on failure, as the system calls do; writes say whether
// the output went, and the first failed write's error stays in writeError()
// as a positive errno. A failure ends only the connection it happened on and
// is never logged.
#include <sys/socket.h>
#include <sys/types.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "server/process/send_flags.h"
#include "server/runtime/event_loop.h"
#include "server/runtime/task.h"

namespace vantrel {

class Connection {
 public:
  static constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
  static constexpr std::size_t kReadBufferSize = BufferPool::kBlockSize;
  // The idle wait reads a next request only once this many bytes of it are there.
  static constexpr std::size_t kNextRequestBytes = 4;
  // A connection's share of one wake-up: once it has read this much, its
  // task yields to the others of its loop (and to the listener) before it
  // reads on. One full read buffer: about 100 small pipelined requests, some
  // 30 us of work on one core, against the one turn of the loop that a
  // yield costs (a wait that does not block), a microsecond or two. Measured
  // with twice as many peers as loops pipelining without pause on two
  // cores: a probe on a new connection waits 0.2 ms at the median and 0.33
  // ms at the 99th percentile with one read per wake-up, 0.37 and 0.76 ms
  // with four, while the busy peers get the same 8 million replies a second
  // either way; a sanitizer build stays within a few milliseconds. Peers
  // that pause between batches, as clients do, never reach it: a read that
  // drains the socket ends the wake-up first.
  static constexpr std::size_t kReadPerWakeUp = kReadBufferSize;

  Connection(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  static_assert(kReadBufferSize <= 65535, "buffer offsets are 16-bit");
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  EventLoop& loop() { return loop_; }
  int fd() const { return fd_; }
  IoState& io() { return io_; }

  // --- reading ---
  // Without a buffer both offsets are 0, so no test for one is needed.
  std::string_view buffered() const { return std::string_view(buffer_ + start_, end_ - start_); }
  void consume(std::size_t n) {
    // Past the buffered bytes, the 16-bit offset would wrap unseen.
    assert(n <= buffered().size());
    start_ = static_cast<std::uint16_t>(start_ + n);
    if (start_ == end_) start_ = end_ = 0;
  }
  // Reads what the socket has into the free space of the read buffer,
  // waiting for the socket when it has nothing. Returns the byte count, 0 at
  // end of stream (or when the read budget is spent), -errno on failure.
  // The unconsumed bytes are moved to the front of the buffer first when
  // there is no room behind them; a full buffer reads nothing (returns -ENOBUFS).
  // Queued output is flushed first: nothing waits for the peer with bytes
  // still unsent, nor for its turn once its share of a wake-up is spent.
  Async<long> fill();
  // The same without waiting: -EAGAIN when the socket has nothing now, and
  // an empty read buffer has then gone back to the pool (an idle connection
  // holds none). A socket whose last read came back short is known to be
  // drained until the poller reports a new edge: that answer is inline and
  // makes no system call.
  long tryFill() {
    if (budget_ > 0 && !io_.readable) {
      releaseBufferIfEmpty();
      return -EAGAIN;
    }
    return readSocket();
  }
  // The task has read its share of this wake-up and must yield before it
  // reads on (with the socket still marked readable, so that it reads at
  // once when it runs again). An empty read buffer goes back to the pool
  // first: peers that send without pause would otherwise each keep one
  // through every turn they wait for, all at once, and the heap would keep
  // their peak after they go quiet.
  bool wakeUpSpent() {
    if (loop_.readThisWakeUp() < kReadPerWakeUp) return false;
    releaseBufferIfEmpty();
    return true;
  }

  // Bytes taken from the socket are charged here while a head is read.
  void setReadBudget(std::int64_t budget) { budget_ = budget; }
  std::int64_t readBudget() const { return budget_; }

  // --- writing ---
  // Bytes queued here go out with the next flush().
  std::string& output() { return *output_; }
  void setOutput(std::string* output) { output_ = output; }
  // Writes all queued output; false once a write has failed on this socket.
  Async<bool> flush();
  // Writes what the socket takes now, without waiting: true when nothing is
  // left to send (all sent, or a write has failed), false when flush() must
  // wait for room.
  bool flushNow();
  // The same for bytes kept elsewhere, with nothing queued before them:
  // sent from where they are, and what the socket does not take now is
  // queued for flush(). The bytes on the wire are those of queueing them
  // and calling flushNow(), without the copy.
  // Inline: every bare reply that shares no write takes it.
  bool sendNow(std::string_view bytes) {
    // Queued bytes go first: these would overtake them.
    assert(output_->empty());
    std::size_t sent = sendBytes(bytes);
    if (sent < bytes.size() && writeError_ == 0) {
      output_->append(bytes.substr(sent));
      return false;
    }
    return true;
  }
  // Whether the next request has begun in the read buffer (as many bytes of
  // it as the idle wait asks for): the connection then reads on at once, so
  // a reply may wait to share one socket write with the next. Every read
  // flushes first, so a reply never waits for the peer.
  bool nextRequestBuffered() const { return buffered().size() >= kNextRequestBytes; }
  int writeError() const { return writeError_; }

  // --- closing ---
  // Both close the socket, after flushing whatever is queued.
  Async<Done> plainClose();
  // Shuts down sending, waits 500 ms on the loop's timer, then closes.
  Async<Done> lingeringClose();
  void closeNow();

 private:
  long readSocket();
  // Sends `bytes` until all of them are sent, the socket is full or a send
  // fails (kept in writeError_): how many are sent by then. Inline in its
  // callers: a reply mostly goes in one send(), and the call would cost a
  // good part of what the rest of the way does.
  [[gnu::always_inline]] std::size_t sendBytes(std::string_view bytes) {
    std::size_t sent = 0;
    // The count first: a send that took everything ends the loop at once.
    while (sent < bytes.size() && writeError_ == 0) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, kSendFlags);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        writeError_ = errno;
      }
    }
    return sent;
  }
  long readInto();
  // Inline: every kept-alive request ends with it.
  [[gnu::always_inline]] void releaseBufferIfEmpty() {
    if (buffer_ && start_ == end_) {
      loop_.buffers().give(buffer_);
      buffer_ = nullptr;
      start_ = end_ = 0;
    }
  }

  // Kept small and tightly packed: an idle connection is little more than this.
  // While buffer_ is null, start_ and end_ are 0.
  EventLoop& loop_;
  IoState io_;
  char* buffer_ = nullptr;
  std::string* output_ = nullptr;
  std::int64_t budget_ = kUnlimited;
  int fd_;
  int writeError_ = 0;
  std::uint16_t start_ = 0;
  std::uint16_t end_ = 0;
};

// Inline in its one caller.
[[gnu::always_inline]] inline long Connection::readInto() {
  if (!buffer_) buffer_ = loop_.buffers().take();
  if (end_ == kReadBufferSize && start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ = static_cast<std::uint16_t>(end_ - start_);
    start_ = 0;
  }
  std::size_t room = kReadBufferSize - end_;
  if (room == 0) return -ENOBUFS;
  if (static_cast<std::int64_t>(room) > budget_) room = static_cast<std::size_t>(budget_);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer_ + end_, room, 0);
    if (n > 0) {
      end_ = static_cast<std::uint16_t>(end_ + n);
      if (budget_ != kUnlimited) budget_ -= n;
      loop_.chargeRead(static_cast<std::size_t>(n));
      // A short read took all there was: the next byte brings a new edge.
      if (static_cast<std::size_t>(n) < room && !io_.hangup) io_.readable = false;
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) io_.readable = false;
    return -errno;
  }
}

// Inline: every kept-alive request reads once, and finds the socket drained once.
[[gnu::always_inline]] inline long Connection::readSocket() {
  if (budget_ <= 0) return 0;  // the head budget is spent: the reader sees end of stream
  long n = readInto();
  if (n == -EWOULDBLOCK || n == -EAGAIN) {
    releaseBufferIfEmpty();
    return -EAGAIN;
  }
  return n;
}

}  // namespace vantrel
