#pragma once
// One GET /health exchange with the server under test on 127.0.0.1:8080, for
// the benchmark's small clients. Blocking sockets: each call is short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

inline constexpr char kHealthRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// A connected socket, or -1 (errno tells why: ECONNREFUSED while nothing listens).
inline int connectToServer() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// Sends one request and reads its reply head; true for status 200. The
// connection stays open either way.
inline bool exchangeHealth(int fd) {
  if (write(fd, kHealthRequest, sizeof kHealthRequest - 1) != ssize_t(sizeof kHealthRequest - 1)) return false;
  char head[1024];
  size_t size = 0;
  while (size < sizeof head - 1) {
    ssize_t got = read(fd, head + size, sizeof head - 1 - size);
    if (got <= 0) return false;
    size += size_t(got);
    head[size] = '\0';
    if (strstr(head, "\r\n\r\n") != nullptr) break;
  }
  return strncmp(head, "HTTP/1.1 200 ", 13) == 0 || strncmp(head, "HTTP/1.0 200 ", 13) == 0;
}

// One attempt on a fresh connection.
inline bool answersHealth() {
  int fd = connectToServer();
  if (fd < 0) return false;
  bool ok = exchangeHealth(fd);
  close(fd);
  return ok;
}

}  // namespace bench
