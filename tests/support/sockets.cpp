/*
 * Builds loopback addresses and connected TCP sockets from them. The descriptors belong to the
 * caller, and a failed call closes what it had opened.
 */
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <cstring>

namespace vantrel::test {

socklen_t loopbackAddress(const char* host, int port, sockaddr_storage& addr) {
  addr = sockaddr_storage{};
  // Only an IPv6 literal contains a colon. Names are not resolved, so host must be numeric.
  if (std::strchr(host, ':')) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host, &v6->sin6_addr);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &v4->sin_addr);
  return sizeof *v4;
}

int connectTcp(const char* host, int port) {
  sockaddr_storage addr;
  socklen_t len = loopbackAddress(host, port, addr);
  int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool loopbackTcpPair(int& client, int& accepted) {
  client = accepted = -1;
  sockaddr_storage addr;
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
  // addr for connectTcp.
  socklen_t len = loopbackAddress("127.0.0.1", 0, addr);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    client = connectTcp("127.0.0.1", ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards without deadlock.
    if (client >= 0) accepted = ::accept(listener, nullptr, nullptr);
  }
  ::close(listener);
  if (accepted >= 0) return true;
  if (client >= 0) ::close(client);
  client = -1;
  return false;
}

}  // namespace vantrel::test
