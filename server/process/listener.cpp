/*
 * Turns a "host:port" text into a listening TCP socket. An address passes through splitting,
 * parsing and, for an empty host, a choice of family based on what this machine's network stack
 * can bind. The resulting sockaddr drives the socket, option, bind and listen calls in that order,
 * and the address the kernel reports back is kept as text and port. The probes and the backlog are
 * each worked out once per process and then shared. A failure comes back as a NetError, with the
 * socket already closed.
 */
#include "server/process/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "server/process/connection_setup.h"
#include "server/process/platform.h"

namespace vantrel {

namespace {

struct StackSupport {
  bool ipv4 = false;
  bool ipv6 = false;
  bool mappedIpv6 = false;
};

// Whether a TCP socket of this kind can be made and bound on loopback. A
// refusal for lack of permission still counts as usable.
bool probeStack(int family, const sockaddr* addr, socklen_t len, int v6only) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return errno == EPERM || errno == EACCES;
  // Has to precede bind(), which fixes the choice. The result is not checked, since the bind below
  // gives the answer.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  // The probe addresses leave the port at 0, so the kernel picks a free one and a busy port cannot
  // spoil the answer. errno is read here because close() may change it.
  bool usable = ::bind(fd, addr, len) == 0 || errno == EPERM || errno == EACCES;
  ::close(fd);
  return usable;
}

const StackSupport& stackSupport() {
  static std::once_flag once;
  static StackSupport support;
  std::call_once(once, [] {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    support.ipv4 = probeStack(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, 0);
    support.ipv6 = probeStack(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, 1);
    // An IPv4-mapped address binds only on a socket that is not IPv6-only, hence the 0 here
    // against the 1 above.
    support.mappedIpv6 = probeStack(AF_INET6, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, 0);
  });
  return support;
}

struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool wildcard = false;
  bool mappedWildcard = false;  // one IPv6 socket for IPv6 and IPv4 peers
};

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. An unbracketed "::1"
// gives host ":" and port 1, which resolve() then refuses. The port must be all digits: "80x"
// stops early and "-1" fails the range test.
bool splitHostPort(std::string_view address, std::string_view& host, int& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  std::string_view digits = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && port >= 0 &&
         port <= 65535;
}

bool resolve(std::string_view address, ResolvedAddress& out) {
  std::string_view hostView;
  int port = 0;
  if (!splitHostPort(address, hostView, port)) return false;
  std::string host(hostView);
  if (host.empty()) {
    out.wildcard = true;
    const StackSupport& support = stackSupport();
    // One IPv6 socket serves both families if mapped addresses work; otherwise IPv4 is preferred,
    // and IPv6 remains for a host without IPv4.
    if (support.mappedIpv6 || !support.ipv4) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      out.length = sizeof *v6;
      out.mappedWildcard = support.mappedIpv6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      out.length = sizeof *v4;
    }
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof *v6;
    return true;
  }
  return false;  // names are not looked up
}

std::string printAddress(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  }
  return formatHostPort(text, port);
}

}  // namespace

int backlogFromLimit(long limit, Host host) {
  // macOS keeps the backlog in a signed 16-bit field: from 32768 up it turns
  // negative there, and such a listener drops every connection attempt.
  const long largest = host == Host::MacOS ? 32767 : 65535;
  if (limit <= 0) return 128;
  // Compared as long before narrowing: 100000 becomes 32767 on macOS and 65535 elsewhere, while
  // 4096 stays as it is.
  return static_cast<int>(limit > largest ? largest : limit);
}

int listenBacklog() {
  static const int backlog = backlogFromLimit(readListenQueueLimit(), kHost);
  return backlog;
}

Listener::~Listener() { close(); }

void Listener::close() {
  // The reset to -1 makes a second call, or the destructor after close(), do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Listener::open(std::string_view address, NetError& error) {
  error = NetError{"listen", "tcp", std::string(address), "", 0};
  ResolvedAddress target;
  if (!resolve(address, target)) {
    // No system call failed, so syscall stays empty and "foo:80" reads "listen tcp foo:80: invalid
    // argument".
    error.errnum = EINVAL;
    return false;
  }
  auto fail = [&](const char* call) {
    error.syscall = call;
    // Saved before close(), which may overwrite errno.
    error.errnum = errno;
    close();
    return false;
  };
  const char* failedCall = nullptr;
  fd_ = openStreamSocket(target.storage.ss_family, &failedCall);
  if (fd_ < 0) return fail(failedCall);
  if (target.mappedWildcard) {
    int off = 0;  // one socket takes IPv6 and IPv4 peers; a refusal is harmless
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  int on = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&target.storage), target.length) != 0) return fail("bind");
  setUpListener(fd_);  // before listen(): every queued connection copies it
  if (::listen(fd_, listenBacklog()) != 0) return fail("listen");
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Asked of the kernel because a requested port 0 becomes a real one only at bind.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return fail("getsockname");
  localAddress_ = printAddress(local, port_);
  return true;
}

}  // namespace vantrel
