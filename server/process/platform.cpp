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

// The keep-alive idle time: TCP_KEEPALIVE on macOS, TCP_KEEPIDLE elsewhere.
#if defined(__APPLE__)
#define VANTREL_TCP_KEEPIDLE TCP_KEEPALIVE
#elif defined(TCP_KEEPIDLE)
#define VANTREL_TCP_KEEPIDLE TCP_KEEPIDLE
#endif

namespace vantrel {

namespace {

// For hosts whose socket() cannot set the flags itself: a new descriptor gets
// them, or is closed again with the failure kept.
[[maybe_unused]] int withCloexecNonblock(int fd, const char** failedCall) {
  if (fd < 0 || (setCloseOnExec(fd) && setNonBlocking(fd))) return fd;
  int saved = errno;
  ::close(fd);
  errno = saved;
  *failedCall = "setnonblock";
  return -1;
}

[[maybe_unused]] void setIntOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

[[maybe_unused]] int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

}  // namespace

// macOS keeps SO_NOSIGPIPE, which every release honours; MSG_NOSIGNAL is
// known only to recent ones.
#if !defined(SO_NOSIGPIPE) && defined(MSG_NOSIGNAL)
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif

int acceptConnection(int listener, const char** failedCall) {
  *failedCall = "accept";
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  return ::accept(listener, nullptr, nullptr);
#endif
}

int openStreamSocket(int family, const char** failedCall) {
  *failedCall = "socket";
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  // macOS has no SOCK_CLOEXEC / SOCK_NONBLOCK: set them with fcntl.
  return withCloexecNonblock(::socket(family, SOCK_STREAM, 0), failedCall);
#endif
}

// FD_CLOEXEC is the only descriptor flag there is, so it is set outright.
bool setCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool isCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool isNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

void setKeepAliveOn(int fd) { setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1); }
int keepAliveOn(int fd) { return intOption(fd, SOL_SOCKET, SO_KEEPALIVE) > 0 ? 1 : 0; }

// A host without one of these options keeps its own default for it.
void setKeepAliveIdle([[maybe_unused]] int fd, [[maybe_unused]] int seconds) {
#if defined(VANTREL_TCP_KEEPIDLE)
  setIntOption(fd, IPPROTO_TCP, VANTREL_TCP_KEEPIDLE, seconds);
#endif
}

int keepAliveIdle([[maybe_unused]] int fd) {
#if defined(VANTREL_TCP_KEEPIDLE)
  return intOption(fd, IPPROTO_TCP, VANTREL_TCP_KEEPIDLE);
#else
  return -1;
#endif
}

void setKeepAliveInterval([[maybe_unused]] int fd, [[maybe_unused]] int seconds) {
#if defined(TCP_KEEPINTVL)
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
#endif
}

int keepAliveInterval([[maybe_unused]] int fd) {
#if defined(TCP_KEEPINTVL)
  return intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
#else
  return -1;
#endif
}

void setKeepAliveCount([[maybe_unused]] int fd, [[maybe_unused]] int count) {
#if defined(TCP_KEEPCNT)
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
#endif
}

int keepAliveCount([[maybe_unused]] int fd) {
#if defined(TCP_KEEPCNT)
  return intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
#else
  return -1;
#endif
}

void suppressSigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  setIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
}

bool sigpipeSuppressed([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  return intOption(fd, SOL_SOCKET, SO_NOSIGPIPE) > 0;
#elif defined(MSG_NOSIGNAL)
  return true;  // every send() carries MSG_NOSIGNAL
#else
  return false;  // nothing here can keep a write from raising SIGPIPE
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
