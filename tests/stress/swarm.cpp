/*
 * Drives many non-blocking client connections from one thread over a level-triggered epoll set,
 * and cuts the bytes they receive into HTTP replies. Connecting, runUntil and runFor all advance
 * through pump, which hands each event to handle; that settles the handshake, then writes queued
 * bytes, then reads. Nothing moves between those calls except what send can write at once. A
 * member's index is its epoll tag, so members keep their place after they end.
 */
#include "tests/stress/swarm.h"
#include "tests/support/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vantrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Handshakes in flight at once: enough to open ten thousand connections in a
// second or two, few enough never to overflow the server's listen queue.
constexpr std::size_t kConnectingAtOnce = 256;
// Consumed bytes stay in the buffer until they pass 1 MiB, so the remainder is not shifted down
// after every reply.
constexpr std::size_t kCompactAfter = 1 << 20;

// The name must be given in lower case, since only the line's side is folded. The length test
// comes first because it makes reading the colon's position valid.
bool namedAs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view valueOf(std::string_view line) {
  std::string_view value = line.substr(line.find(':') + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

// Returns nothing until a whole reply is buffered; an incomplete one is parsed again from its
// first byte on the next call. A malformed status line stops the stream for good.
std::optional<Reply> ReplyStream::next() {
  if (!wellFormed_) return std::nullopt;
  std::string_view rest(buffer_.data() + offset_, buffer_.size() - offset_);
  std::size_t headEnd = rest.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, headEnd);
  Reply reply;
  // In "HTTP/1.1 200" the status digits are characters 9 to 11, hence the minimum of 12.
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." ||
      std::from_chars(head.data() + 9, head.data() + 12, reply.status).ec != std::errc()) {
    wellFormed_ = false;
    return std::nullopt;
  }
  std::size_t bodyLength = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    std::size_t from = at + 2;
    at = head.find("\r\n", from);
    std::string_view line = head.substr(from, at == std::string_view::npos ? head.npos : at - from);
    if (namedAs(line, "content-length")) {
      std::string_view value = valueOf(line);
      std::from_chars(value.data(), value.data() + value.size(), bodyLength);
    } else if (namedAs(line, "location")) {
      reply.location = std::string(valueOf(line));
    }
  }
  // With a head of 40 bytes, its blank line and a 5-byte body, the next reply starts 49 bytes on.
  // Without a Content-Length the body counts as empty.
  std::size_t total = headEnd + 4 + bodyLength;
  if (rest.size() < total) return std::nullopt;
  offset_ += total;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > kCompactAfter) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return reply;
}

Swarm::Swarm(const char* host, int port) {
  targetLength_ = loopbackAddress(host, port, target_);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
}

Swarm::~Swarm() {
  closeAll();
  if (epoll_ >= 0) ::close(epoll_);
}

// False means the time ran out or at least one of these connections failed; members already
// started stay in the swarm either way.
bool Swarm::connect(std::size_t count, std::chrono::milliseconds patience, const BeforeConnect& before) {
  auto deadline = Clock::now() + patience;
  std::size_t target = members_.size() + count;
  std::size_t failuresBefore = connectFailures_;
  members_.reserve(target);
  while (members_.size() < target || connecting_ > 0) {
    if (Clock::now() > deadline) return false;
    while (connecting_ < kConnectingAtOnce && members_.size() < target) startOne(before);
    pump(10);
  }
  return connectFailures_ == failuresBefore;
}

void Swarm::startOne(const BeforeConnect& before) {
  std::size_t i = members_.size();
  members_.emplace_back();
  int fd = ::socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ++connectFailures_;
    members_[i].ended = true;
    members_[i].error = errno;
    return;
  }
  members_[i].fd = fd;
  members_[i].interest = EPOLLOUT;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = i;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  // Runs before the handshake, so buffer and segment sizes set here shape what is negotiated.
  // Bytes sent from the callback are only queued, as the member is not connected yet.
  if (before) before(i, fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), targetLength_) == 0) {
    members_[i].connected = true;
    writeSome(i);
    updateInterest(i);
  } else if (errno == EINPROGRESS) {
    ++connecting_;
  } else {
    ++connectFailures_;
    end(i, errno);
  }
}

void Swarm::send(std::size_t i, std::string_view bytes) {
  Member& m = members_[i];
  if (m.ended) return;
  m.unsent.append(bytes);
  if (m.connected) writeSome(i);
  updateInterest(i);
}

void Swarm::setReading(std::size_t i, bool reading) {
  members_[i].reading = reading;
  updateInterest(i);
}

void Swarm::reset(std::size_t i) {
  Member& m = members_[i];
  if (m.fd < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger abort{1, 0};
  ::setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(i);
}

void Swarm::close(std::size_t i) {
  Member& m = members_[i];
  if (m.fd < 0) return;
  // Only a handshake still in flight is in the count; a failed one was taken out before it was
  // marked ended.
  if (!m.connected && !m.ended) --connecting_;
  ::close(m.fd);  // the only reference to the socket: epoll forgets it too
  m.fd = -1;
  m.ended = true;
  m.interest = 0;
}

void Swarm::closeAll() {
  for (std::size_t i = 0; i < members_.size(); ++i) close(i);
}

bool Swarm::runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience,
                     const std::function<void()>& onTick, std::chrono::milliseconds tick) {
  auto deadline = Clock::now() + patience;
  auto nextTick = Clock::now();
  for (;;) {
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (onTick && now >= nextTick) {
      onTick();
      // Counted from this pass, so a slow tick delays the next one rather than letting missed
      // ticks pile up.
      nextTick = now + tick;
      if (done()) return true;
    }
    auto until = std::min(deadline, onTick ? nextTick : now + std::chrono::milliseconds(50));
    // Rounded up: 0.4 ms left would otherwise become a wait of 0 and spin until the time came.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pump(static_cast<int>(std::max<decltype(wait)>(wait, 0)));
  }
}

void Swarm::runFor(std::chrono::milliseconds window) {
  runUntil([] { return false; }, window);
}

void Swarm::pump(int timeoutMs) {
  epoll_event events[512];
  int n = ::epoll_wait(epoll_, events, 512, timeoutMs);
  for (int k = 0; k < n; ++k) handle(static_cast<std::size_t>(events[k].data.u64), events[k].events);
}

void Swarm::handle(std::size_t i, std::uint32_t events) {
  Member& m = members_[i];
  if (m.fd < 0 || m.ended) return;  // closed earlier in this batch
  // The first event on an unconnected member reports the handshake's outcome, which SO_ERROR
  // holds.
  if (!m.connected) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    --connecting_;
    if (err != 0) {
      ++connectFailures_;
      end(i, err);
      return;
    }
    m.connected = true;
  }
  if ((events & EPOLLOUT) && m.pendingSend() > 0) writeSome(i);
  // epoll reports these two even when not asked for. Reading despite a paused member collects the
  // error or end of stream, which would otherwise wake every pump.
  bool broken = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (!m.ended && (broken || (m.reading && (events & (EPOLLIN | EPOLLRDHUP))))) readSome(i);
  updateInterest(i);
}

void Swarm::readSome(std::size_t i) {
  Member& m = members_[i];
  char chunk[65536];
  bool got = false;
  for (;;) {
    ssize_t n = ::recv(m.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      m.replies.append(std::string_view(chunk, static_cast<std::size_t>(n)));
      m.bytesReceived += static_cast<std::uint64_t>(n);
      got = true;
      if (static_cast<std::size_t>(n) < sizeof chunk) break;  // level-triggered: more comes as an event
      continue;
    }
    if (n == 0) {
      end(i, 0);
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      end(i, errno);
    }
    break;
  }
  // Called after the loop, so replies that arrived just before the peer closed are still
  // delivered; the callback may then find the member already ended.
  if (got && onReceived) onReceived(i);
}

// Leaves the epoll interest alone: callers follow up with updateInterest so that a full socket
// buffer gets a writable event.
void Swarm::writeSome(std::size_t i) {
  Member& m = members_[i];
  while (m.pendingSend() > 0) {
    ssize_t n = ::send(m.fd, m.unsent.data() + m.unsentFrom, m.pendingSend(), MSG_NOSIGNAL);
    if (n > 0) {
      m.unsentFrom += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      end(i, n < 0 ? errno : EPIPE);
      return;
    }
  }
  if (m.pendingSend() == 0) {
    m.unsent.clear();
    m.unsentFrom = 0;
  }
}

// The descriptor stays open until close; leaving epoll stops an ended socket from being reported
// again and again. Error 0 means the peer closed in order.
void Swarm::end(std::size_t i, int error) {
  Member& m = members_[i];
  m.ended = true;
  m.error = error;
  if (m.fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
  m.interest = 0;
}

void Swarm::updateInterest(std::size_t i) {
  Member& m = members_[i];
  if (m.fd < 0 || m.ended) return;
  // Writability is asked for only during the handshake or with bytes queued, because an idle
  // socket is nearly always writable and would keep waking the loop.
  std::uint32_t want = (m.reading ? EPOLLIN | EPOLLRDHUP : 0u) |
                       (!m.connected || m.pendingSend() > 0 ? EPOLLOUT : 0u);
  if (want == m.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = i;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, m.fd, &ev);
  m.interest = want;
}

}  // namespace vantrel::test
