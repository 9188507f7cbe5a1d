#include "server/process/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace vantrel {

namespace {

[[maybe_unused]] bool setCloexecNonblock(int fd) {
  int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return false;
  int flFlags = ::fcntl(fd, F_GETFL);
  return flFlags >= 0 && ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

// For hosts whose socket() and accept() cannot set the flags themselves: a
// new descriptor gets them, or is closed again with the failure kept.
[[maybe_unused]] int withCloexecNonblock(int fd, const char** failedCall) {
  if (fd < 0 || setCloexecNonblock(fd)) return fd;
  int saved = errno;
  ::close(fd);
  errno = saved;
  *failedCall = "setnonblock";
  return -1;
}

void setIntOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

#if defined(__linux__)
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

int acceptConnection(int listener, const char** failedCall) {
  *failedCall = "accept";
#if defined(__linux__)
  // accept4 sets both flags atomically; macOS has no accept4.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  return withCloexecNonblock(::accept(listener, nullptr, nullptr), failedCall);
#endif
}

int openStreamSocket(int family, const char** failedCall) {
  *failedCall = "socket";
#if defined(__linux__)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  // macOS has no SOCK_CLOEXEC / SOCK_NONBLOCK: set them with fcntl.
  return withCloexecNonblock(::socket(family, SOCK_STREAM, 0), failedCall);
#endif
}

void enableKeepAlive(int fd, int idleSeconds, int intervalSeconds, int count) {
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(__APPLE__)
  // macOS names the idle time TCP_KEEPALIVE; Linux calls it TCP_KEEPIDLE.
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, idleSeconds);
#else
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds);
#endif
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
}

namespace {
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}
}  // namespace

bool keepAliveIs(int fd, int idleSeconds, int intervalSeconds, int count) {
#if defined(__APPLE__)
  int idle = intOption(fd, IPPROTO_TCP, TCP_KEEPALIVE);
#else
  int idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
#endif
  return intOption(fd, SOL_SOCKET, SO_KEEPALIVE) > 0 && idle == idleSeconds &&
         intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL) == intervalSeconds &&
         intOption(fd, IPPROTO_TCP, TCP_KEEPCNT) == count;
}

bool sigpipeSuppressed(int fd) {
#if defined(SO_NOSIGPIPE)
  return intOption(fd, SOL_SOCKET, SO_NOSIGPIPE) > 0;
#else
  (void)fd;
  return true;  // every send() carries MSG_NOSIGNAL
#endif
}

void suppressSigpipe(int fd) {
#if defined(SO_NOSIGPIPE)
  // macOS has no MSG_NOSIGNAL: the socket itself is told not to raise SIGPIPE.
  setIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#else
  (void)fd;  // Linux: every send() carries MSG_NOSIGNAL
#endif
}

long readListenQueueLimit() {
#if defined(__APPLE__)
  int value = 0;
  size_t size = sizeof value;
  if (::sysctlbyname("kern.ipc.somaxconn", &value, &size, nullptr, 0) != 0) return 0;
  return value;
#else
  std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (!file) return 0;
  long value = 0;
  if (std::fscanf(file, "%ld", &value) != 1) value = 0;
  std::fclose(file);
  return value;
#endif
}

}  // namespace vantrel
