// vantrel-probe: the health check that runs where vantrel runs, for
// container health checks in an image that holds nothing else. It asks the
// service on loopback for /health once and answers with its exit status: 0
// for a 200 reply, 1 for anything else, with one line on standard error
// saying why.
//
// It is kept apart from the server's code on purpose: a check that shares
// the server's reader would share its faults. Only the C library's system
// call wrappers are used, and every byte it prints goes out in one write(2),
// so the static binary stays near the C library's own size.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kPort = 8080;
// Connect and status line together; the image's health check allows more.
constexpr long long kBudgetMs = 2000;
constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// Far longer than any status line vantrel writes; a longer one is not HTTP.
constexpr size_t kStatusLineLimit = 512;

// The one line of standard error, built in place and written in one call.
class Line {
 public:
  Line& add(const char* text) {
    while (*text != '\0' && used_ < sizeof text_ - 1) text_[used_++] = *text++;
    return *this;
  }
  Line& addNumber(unsigned long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) {
      char one[2] = {digits[--count], '\0'};
      add(one);
    }
    return *this;
  }
  void writeToStandardError() {
    text_[used_++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, text_, used_);
    (void)ignored;
  }

 private:
  char text_[512];
  size_t used_ = 0;
};

// Fixed texts, so that the line reads the same with every C library.
const char* errorText(int errnum) {
  switch (errnum) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EADDRNOTAVAIL: return "can't assign requested address";
    case EAFNOSUPPORT: return "address family not supported by protocol family";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "operation timed out";
    case EMFILE: return "too many open files";
    case ENFILE: return "too many open files in system";
    case ENOBUFS: return "no buffer space available";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    default: return nullptr;
  }
}

Line& addError(Line& line, const char* call, int errnum) {
  line.add(call).add(": ");
  if (const char* text = errorText(errnum)) return line.add(text);
  return line.add("errno ").addNumber(static_cast<unsigned long>(errnum));
}

long long nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events` or the deadline passes: true when
// ready (an error or hang-up counts, the next call reports it).
bool readyBefore(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd watch{fd, events, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

struct Target {
  const char* name;
  int family;
};
constexpr Target kTargets[] = {{"127.0.0.1:8080", AF_INET}, {"[::1]:8080", AF_INET6}};

// A connection to a target, or why there is none.
struct Connection {
  int fd = -1;
  const char* failedCall = nullptr;
  int errnum = 0;
  bool timedOut = false;
};

Connection failure(int fd, const char* call, int errnum) {
  if (fd >= 0) ::close(fd);
  return Connection{-1, call, errnum, false};
}

Connection connectBefore(const Target& target, long long deadline) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (target.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(kPort);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kPort);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  int fd = ::socket(target.family, SOCK_STREAM, 0);
  if (fd < 0) return failure(fd, "socket", errno);
  // Non-blocking, so that a connect the kernel keeps retrying (a full listen
  // queue drops the handshake) ends at the deadline.
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return failure(fd, "fcntl", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return Connection{fd};
  if (errno != EINPROGRESS && errno != EINTR) return failure(fd, "connect", errno);
  if (!readyBefore(fd, POLLOUT, deadline)) {
    ::close(fd);
    return Connection{-1, nullptr, 0, true};
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return failure(fd, "getsockopt", errno);
  if (pending != 0) return failure(fd, "connect", pending);
  return Connection{fd};
}

// The outcome of one exchange: done (with the status line's number) or a
// reason written into the line.
struct Exchange {
  bool answered = false;
  int status = 0;
};

bool sendRequest(int fd, long long deadline, Line& why) {
  size_t sent = 0;
  while (sent < sizeof kRequest - 1) {
    ssize_t n = ::send(fd, kRequest + sent, sizeof kRequest - 1 - sent, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!readyBefore(fd, POLLOUT, deadline)) {
        why.add("timed out: request not sent within 2 s");
        return false;
      }
    } else {
      addError(why, "send", errno);
      return false;
    }
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.x NNN" followed by a space (before the reason) or the end of the
// line; the number, or -1 when the line is anything else.
int statusOf(const char* line, size_t length) {
  static constexpr char kVersion[] = "HTTP/1.";
  constexpr size_t kVersionLength = sizeof kVersion - 1;
  if (length < kVersionLength + 5 || ::memcmp(line, kVersion, kVersionLength) != 0) return -1;
  const char* rest = line + kVersionLength;
  if (!isDigit(rest[0]) || rest[1] != ' ') return -1;
  const char* code = rest + 2;
  if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) return -1;
  if (length > kVersionLength + 5 && code[3] != ' ') return -1;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

Exchange readStatus(int fd, long long deadline, Line& why) {
  char reply[kStatusLineLimit];
  size_t have = 0;
  for (;;) {
    if (const void* end = ::memchr(reply, '\n', have)) {
      size_t length = static_cast<size_t>(static_cast<const char*>(end) - reply);
      if (length > 0 && reply[length - 1] == '\r') --length;
      int status = statusOf(reply, length);
      if (status < 0) {
        why.add("malformed reply: not an HTTP/1.x status line");
        return {};
      }
      return Exchange{true, status};
    }
    if (have == sizeof reply) {
      why.add("malformed reply: no end to the status line in ").addNumber(sizeof reply).add(" bytes");
      return {};
    }
    if (!readyBefore(fd, POLLIN, deadline)) {
      why.add("timed out: no status line within 2 s");
      return {};
    }
    ssize_t n = ::recv(fd, reply + have, sizeof reply - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      why.add("malformed reply: closed before the end of the status line");
      return {};
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      addError(why, "recv", errno);
      return {};
    }
  }
}

// The first target that takes the connection, or -1 with the reasons of
// every target in `why`.
int connectToService(long long deadline, const Target*& reached, Line& why) {
  bool first = true;
  for (const Target& target : kTargets) {
    Connection connection = connectBefore(target, deadline);
    if (connection.fd >= 0) {
      reached = &target;
      return connection.fd;
    }
    if (!first) why.add("; ");
    first = false;
    why.add(target.name).add(": ");
    if (connection.timedOut) {
      // The budget is spent: the next target could not be tried fairly.
      why.add("timed out: not connected within 2 s");
      return -1;
    }
    addError(why, connection.failedCall, connection.errnum);
  }
  return -1;
}

int check() {
  const long long deadline = nowMs() + kBudgetMs;
  Line why;
  why.add("vantrel-probe: ");
  // A target passed over on the way to one that answers goes unmentioned.
  Line unreachable = why;
  const Target* reached = nullptr;
  int fd = connectToService(deadline, reached, unreachable);
  if (fd < 0) {
    unreachable.writeToStandardError();
    return 1;
  }
  why.add(reached->name).add(": ");
  Exchange exchange;
  if (sendRequest(fd, deadline, why)) exchange = readStatus(fd, deadline, why);
  ::close(fd);
  if (exchange.answered && exchange.status == 200) return 0;
  if (exchange.answered) why.add("status ").addNumber(static_cast<unsigned long>(exchange.status));
  why.writeToStandardError();
  return 1;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    // Silently checking 8080 when the caller meant something else would
    // report the wrong service as healthy.
    Line why;
    why.add("vantrel-probe: takes no arguments; it checks http://127.0.0.1:8080/health");
    why.writeToStandardError();
    return 1;
  }
  // A service that closes early must not end the check by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return check();
}
