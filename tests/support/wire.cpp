/*
 * Runs a server on a thread of the test process and talks to it as a raw TCP client, so tests can
 * check exact bytes, the end of the stream and the time of the close. Whatever a Peer receives
 * goes into pending_, be it during a send or a wait, and the reading methods take it from there;
 * bytes beyond one reply stay for the next read. The first end of stream is noted with its time,
 * and ordinary reading stops there.
 */
#include "tests/support/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "server/http/http_date.h"

namespace vantrel::test {

namespace {

void healthHandler(ReplyWriter&, const Request&) {}

using Clock = std::chrono::steady_clock;

// While sending byte per send, a look at what has arrived every so many
// sends: the server's end of stream is noted within a fraction of a
// millisecond of its coming.
constexpr std::size_t kSendsBetweenLooks = 64;

}  // namespace

TestServer::TestServer(std::string address, int loops) {
  mux_.handle("/health", &healthHandler);
  ServerSettings settings;
  settings.address = std::move(address);
  settings.handler = &mux_;
  settings.eventLoops = loops;
  server_ = std::make_unique<Server>(settings);
  NetError error;
  // Thrown before the thread starts: the destructor does not run for an object whose constructor
  // throws, so nothing would join it.
  if (!server_->open(error)) throw std::runtime_error("test server: " + error.text());
  acceptThread_ = std::thread([this] { server_->run(); });
}

// The order matters: stop() makes run() return, join() waits until the thread has left it, and
// only then may the server be destroyed.
TestServer::~TestServer() {
  server_->stop();
  acceptThread_.join();
  server_.reset();
}

Peer::Peer(int port, const char* host) : fd_(connectTcp(host, port)) {}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

const char* deliveryName(Delivery delivery) {
  return delivery == Delivery::Whole ? "Whole" : "BytePerSend";
}

void PrintTo(Delivery delivery, std::ostream* out) { *out << deliveryName(delivery); }

std::string deliveryTestName(const ::testing::TestParamInfo<Delivery>& info) {
  return deliveryName(info.param);
}

bool Peer::send(std::string_view bytes, Delivery delivery) {
  return delivery == Delivery::Whole ? sendAll(bytes) : sendBytePerSend(bytes);
}

bool Peer::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, and the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Peer::sendBytePerSend(std::string_view bytes) {
  // Without TCP_NODELAY the kernel may gather the single bytes into larger segments, and the
  // server would not see them arrive piecemeal.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Only the first kBytePerSendSpan bytes go one at a time; the rest follows in pieces of up to
  // kBytePerSendTail, the last one cut short by substr.
  std::size_t single = std::min(bytes.size(), kBytePerSendSpan);
  for (std::size_t at = 0; at < single; ++at) {
    if (!sendAll(bytes.substr(at, 1))) return false;
    if ((at + 1) % kSendsBetweenLooks == 0) takeArrived();
  }
  for (std::size_t at = single; at < bytes.size(); at += kBytePerSendTail) {
    if (!sendAll(bytes.substr(at, kBytePerSendTail))) return false;
    takeArrived();
  }
  takeArrived();
  return true;
}

void Peer::takeArrived() {
  char chunk[65536];
  while (!eof_) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached on an orderly close and on an error such as a reset; both count as the end of the
    // stream, and eof_ then ends the loop.
    noteEndOfStream();
  }
}

void Peer::noteEndOfStream() {
  eof_ = true;
  // closeDelayAfterEndOfStream() measures from this moment, not from when it is called.
  eofSeenAt_ = Clock::now();
}

void Peer::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Makes one wait and one read. False means either that nothing came in time or that the stream
// ended; callers tell the two apart by eof_.
bool Peer::fillOnce(std::chrono::milliseconds patience) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    noteEndOfStream();
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string Peer::readUntilClose(std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  while (!eof_ && Clock::now() < deadline)
    fillOnce(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // On a timeout this returns what has arrived so far, so the result alone does not prove a close.
  return std::exchange(pending_, {});
}

std::string Peer::readFor(std::chrono::milliseconds window) {
  auto deadline = Clock::now() + window;
  while (!eof_ && Clock::now() < deadline)
    fillOnce(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return std::exchange(pending_, {});
}

// Takes exactly one reply off pending_, finding its end from the head: no body, a stated length,
// chunked coding, or else the close. A pipelined reply behind it stays for the next call, and a
// timeout yields the part that came.
std::string Peer::readReply(bool headRequest) {
  auto deadline = Clock::now() + kPatience;
  auto waitMore = [&] {
    return Clock::now() < deadline &&
           fillOnce(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!waitMore()) return std::exchange(pending_, {});
  headEnd += 4;
  std::string head = pending_.substr(0, headEnd);
  std::size_t total = headEnd;
  // A 100 reply is only a head; the final reply is left for the next call.
  bool interim = head.rfind("HTTP/1.1 100 ", 0) == 0;
  if (interim || headRequest) {
    // no body
  } else if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
    // The header's name with its leading line break and trailing space is 18 characters, and
    // stoull stops at the next line break. A head of 60 bytes with length 5 gives a total of 65.
    total += std::stoull(head.substr(at + 18));
    while (pending_.size() < total)
      if (!waitMore()) break;
  } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    // The search starts two bytes early, at the line break that ends the head, so that an empty
    // body, "0\r\n\r\n" right after the head, is found too. The pattern is 7 characters long,
    // which the total below adds.
    while (pending_.find("\r\n0\r\n\r\n", headEnd - 2) == std::string::npos)
      if (!waitMore()) break;
    std::size_t end = pending_.find("\r\n0\r\n\r\n", headEnd - 2);
    total = end == std::string::npos ? pending_.size() : end + 7;
  } else {
    while (waitMore()) {
    }
    total = pending_.size();
  }
  // When time ran out, the stated length can exceed what arrived.
  total = std::min(total, pending_.size());
  std::string reply = pending_.substr(0, total);
  pending_.erase(0, total);
  return reply;
}

bool Peer::closedByServer(std::chrono::milliseconds patience) {
  // Zero is a valid answer, for a stream that had already ended; only -1 means it stayed open.
  return timeToClose(patience).count() >= 0;
}

std::chrono::milliseconds Peer::timeToClose(std::chrono::milliseconds patience) {
  auto start = Clock::now();
  auto deadline = start + patience;
  while (!eof_ && Clock::now() < deadline) {
    fillOnce(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // Caps the memory a long reply can use at about 64 MiB. Below that the bytes are kept, so a
    // caller can still check what came before the close.
    if (pending_.size() > (1u << 26)) pending_.clear();
  }
  if (!eof_) return std::chrono::milliseconds(-1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// End of stream shows only that the server finished sending. Whether it has closed the socket
// shows when bytes sent to it are answered with a reset, so this keeps sending until a send or a
// read fails. If neither ever does, the result is at least kPatience.
std::chrono::milliseconds Peer::closeDelayAfterEndOfStream() {
  if (!closedByServer()) return std::chrono::milliseconds(-1);
  auto start = eofSeenAt_;
  auto deadline = Clock::now() + kPatience;
  ::send(fd_, "x", 1, MSG_NOSIGNAL);
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    // After the end of the stream recv returns 0 each time, which says nothing new; only a real
    // error marks the close.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Call it after the reply under test has been read: for Closed, bytes left in pending_ count as
// something that followed the reply.
void expectFate(Peer& peer, Fate fate) {
  switch (fate) {
    case Fate::Open:
      peer.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(maskDate(peer.readReply()), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n")
          << "the connection should carry another request";
      break;
    case Fate::Closed:
      EXPECT_TRUE(peer.closedByServer());
      EXPECT_EQ(peer.readUntilClose(), "") << "nothing may follow the reply";
      break;
    case Fate::Lingering:
      // A connection that never reaches its end gives -1 and fails here as well.
      EXPECT_GE(peer.closeDelayAfterEndOfStream().count(), 400)
          << "the close should come only after the lingering delay";
      break;
  }
}

std::string maskDate(std::string reply) {
  for (std::size_t at = 0; (at = reply.find("\r\nDate: ", at)) != std::string::npos;) {
    // Steps over the 8 characters of the match, so the next search starts at the value and the
    // loop moves on even where the value is too short to replace.
    at += 8;
    if (at + kHttpDateLength <= reply.size()) reply.replace(at, kHttpDateLength, "<date>");
  }
  return reply;
}

bool plausibleDate(std::string_view reply) {
  std::size_t at = reply.find("\r\nDate: ");
  if (at == std::string_view::npos || at + 8 + kHttpDateLength > reply.size()) return false;
  std::string_view value = reply.substr(at + 8, kHttpDateLength);
  std::time_t now = std::time(nullptr);
  // Formats each second from five before now to one after and compares text, so no date has to be
  // parsed. A reply stamped four seconds ago matches at now - 4.
  for (std::time_t t = now - 5; t <= now + 1; ++t) {
    char text[kHttpDateLength];
    formatHttpDate(t, text);
    if (value == std::string_view(text, kHttpDateLength)) return true;
  }
  return false;
}

}  // namespace vantrel::test
