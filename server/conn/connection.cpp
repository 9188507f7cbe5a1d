#include "server/conn/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel {

namespace {
constexpr auto kLingerDelay = std::chrono::milliseconds(500);
}

Async<long> Connection::fill() {
  if (output_ && !output_->empty()) co_await flush();
  if (wakeUpSpent()) co_await loop_.yield();
  for (;;) {
    long n = tryFill();
    if (n != -EAGAIN) co_return n;
    co_await loop_.readable(io_);
  }
}

bool Connection::flushNow() {
  std::string& out = *output_;
  // The usual case: the socket takes it all in one call.
  std::size_t sent = sendBytes(out);
  if (sent < out.size() && writeError_ == 0) {
    out.erase(0, sent);
    return false;
  }
  out.clear();
  return true;
}

Async<bool> Connection::flush() {
  std::string& out = *output_;
  bool watching = false;
  for (std::size_t sent = sendBytes(out); sent < out.size() && writeError_ == 0;
       sent += sendBytes(std::string_view(out).substr(sent))) {
    // Write readiness is watched only while a write is held up.
    if (!watching) writeError_ = loop_.watchWrites(fd_, io_, true);
    watching = true;
    if (writeError_ == 0) co_await loop_.writable(io_);
  }
  if (watching) loop_.watchWrites(fd_, io_, false);
  out.clear();
  co_return writeError_ == 0;
}

void Connection::closeNow() {
  // Makes a second close harmless, so a descriptor number reused elsewhere is not closed by
  // mistake.
  if (fd_ < 0) return;
  io_.reader = io_.writer = nullptr;
  ::close(fd_);  // also takes it out of the poller
  fd_ = -1;
  if (buffer_) {
    loop_.buffers().give(buffer_);
    buffer_ = nullptr;
  }
  start_ = end_ = 0;
}

Async<Done> Connection::plainClose() {
  if (output_ && !output_->empty()) co_await flush();
  closeNow();
  co_return Done{};
}

// Closing a TCP socket with unread input can reset the connection and destroy a reply the peer has
// not read yet. Ending only the write side and waiting kLingerDelay gives the peer time to read
// it.
Async<Done> Connection::lingeringClose() {
  if (output_ && !output_->empty()) co_await flush();
  ::shutdown(fd_, SHUT_WR);
  co_await loop_.sleepFor(kLingerDelay);
  closeNow();
  co_return Done{};
}

}  // namespace vantrel
