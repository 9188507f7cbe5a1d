#pragma once
// What each host's kernel gives an accepted connection for certain, and an
// accept call that hands over no more than that: shared by the connection
// set-up tests and the test of the running service.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

#include "server/process/accept_loop.h"
#include "server/process/connection_setup.h"
#include "server/process/platform.h"

namespace vantrel::test {

// What each host's kernel and accept call give a connection for certain,
// from a listener that had every option before listen(). macOS copies
// SO_NOSIGPIPE as well, but one connection without it could end the whole
// service on its first write after a reset, so it is never counted on.
// Written out here rather than taken from the code, so that counting on more
// fails a test; the real kernel is held to it below.
inline SetUpItems givenForCertain(Host host) {
  switch (host) {
    case Host::Linux:
      return kEverySetUpItem;  // accept4 sets the flags; sends carry MSG_NOSIGNAL
    case Host::MacOS:
      return kNonBlocking | kNoDelay | kKeepAliveOn | kKeepAliveInterval | kKeepAliveCount;
    case Host::OtherBsd:
      break;
  }
  return 0;
}

// Takes one item away from a socket that has it, with a value that is not the
// wanted one. False where the host offers no way to take it away.
inline bool takeAway(int fd, SetUpItem item) {
  auto setInt = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  switch (item) {
    case kCloseOnExec:
      return ::fcntl(fd, F_SETFD, 0) == 0;
    case kNonBlocking:
      return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    case kNoDelay:
      return setInt(IPPROTO_TCP, TCP_NODELAY, 0);
    case kKeepAliveOn:
      return setInt(SOL_SOCKET, SO_KEEPALIVE, 0);
    case kKeepAliveIdle:
      setKeepAliveIdle(fd, 16);
      return keepAliveIdle(fd) == 16;
    case kKeepAliveInterval:
      setKeepAliveInterval(fd, 16);
      return keepAliveInterval(fd) == 16;
    case kKeepAliveCount:
      setKeepAliveCount(fd, 8);
      return keepAliveCount(fd) == 8;
    case kNoSigpipe:
#if defined(SO_NOSIGPIPE)
      return setInt(SOL_SOCKET, SO_NOSIGPIPE, 0);
#else
      return false;  // MSG_NOSIGNAL on every send: nothing on the socket to take
#endif
  }
  return false;
}

inline constexpr SetUpItem kItems[] = {kCloseOnExec,   kNonBlocking,       kNoDelay,        kKeepAliveOn,
                                kKeepAliveIdle, kKeepAliveInterval, kKeepAliveCount, kNoSigpipe};

// The accept seam: a real connection off the listener, with every item taken
// away that `thinTo` does not give for certain, as the worst that host's
// kernel may hand over. The last descriptor handed out is kept.
inline Host thinTo = kHost;
inline std::atomic<int> lastHandedOut{-1};

inline int acceptThinned(int listener, const char** failedCall) {
  int fd = acceptConnection(listener, failedCall);
  if (fd < 0) return -1;
  for (SetUpItem item : kItems) {
    if ((givenForCertain(thinTo) & item) == 0) takeAway(fd, item);
  }
  lastHandedOut = fd;
  return fd;
}

}  // namespace vantrel::test
