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

// The TCP keep-alive options by this host's names, or kNoOption where it has
// none (such a host keeps its own default). The idle time is TCP_KEEPALIVE
// on macOS and TCP_KEEPIDLE elsewhere.
constexpr int kNoOption = -1;
#if defined(__APPLE__)
constexpr int kKeepIdleOption = TCP_KEEPALIVE;
#elif defined(TCP_KEEPIDLE)
constexpr int kKeepIdleOption = TCP_KEEPIDLE;
#else
constexpr int kKeepIdleOption = kNoOption;
#endif
#if defined(TCP_KEEPINTVL)
constexpr int kKeepIntervalOption = TCP_KEEPINTVL;
#else
constexpr int kKeepIntervalOption = kNoOption;
#endif
#if defined(TCP_KEEPCNT)
constexpr int kKeepCountOption = TCP_KEEPCNT;
#else
constexpr int kKeepCountOption = kNoOption;
#endif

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

[[maybe_unused]] bool setIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

[[maybe_unused]] int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

void setTcpOption(int fd, int name, int value) {
  if (name != kNoOption) setIntOption(fd, IPPROTO_TCP, name, value);
}

int tcpOption(int fd, int name) { return name != kNoOption ? intOption(fd, IPPROTO_TCP, name) : -1; }

}  // namespace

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

void setKeepAliveIdle(int fd, int seconds) { setTcpOption(fd, kKeepIdleOption, seconds); }
int keepAliveIdle(int fd) { return tcpOption(fd, kKeepIdleOption); }
void setKeepAliveInterval(int fd, int seconds) { setTcpOption(fd, kKeepIntervalOption, seconds); }
int keepAliveInterval(int fd) { return tcpOption(fd, kKeepIntervalOption); }
void setKeepAliveCount(int fd, int count) { setTcpOption(fd, kKeepCountOption, count); }
int keepAliveCount(int fd) { return tcpOption(fd, kKeepCountOption); }

bool suppressSigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  return setIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#else
  return true;  // nothing to set on the socket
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
