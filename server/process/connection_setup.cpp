/*
 * Gives sockets the options and descriptor flags of the set-up, and can read back which are
 * present. The listener gets the socket options alone; an accepted connection gets what
 * itemsCountedOn leaves out for its host. A connection that fails its set-up is closed here, so
 * the caller receives either a usable descriptor or -1.
 */
#include "server/process/connection_setup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/process/platform.h"

namespace vantrel {

namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

bool noDelayIsOn(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

SetUpItems itemIf(bool present, SetUpItem item) { return present ? item : 0u; }

}  // namespace

SetUpItems setUpItemsPresent(int fd) {
  return itemIf(isCloseOnExec(fd), kCloseOnExec) | itemIf(isNonBlocking(fd), kNonBlocking) |
         itemIf(noDelayIsOn(fd), kNoDelay) | itemIf(keepAliveOn(fd) == 1, kKeepAliveOn) |
         itemIf(keepAliveIdle(fd) == kKeepAliveSeconds, kKeepAliveIdle) |
         itemIf(keepAliveInterval(fd) == kKeepAliveSeconds, kKeepAliveInterval) |
         itemIf(keepAliveCount(fd) == kKeepAliveProbes, kKeepAliveCount) |
         itemIf(sigpipeSuppressed(fd), kNoSigpipe);
}

SetUpItems itemsCountedOn(Host host) {
  switch (host) {
    case Host::Linux:
      return kEverySetUpItem;
    case Host::MacOS:
      return kNonBlocking | kNoDelay | kKeepAliveOn | kKeepAliveInterval | kKeepAliveCount;
    case Host::OtherBsd:
      break;
  }
  // Nothing counted on means that each connection is given all eight items.
  return 0;
}

bool giveSetUpItems(int fd, SetUpItems items) {
  if (items & kNoDelay) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (items & kKeepAliveOn) setKeepAliveOn(fd);
  if (items & kKeepAliveIdle) setKeepAliveIdle(fd, kKeepAliveSeconds);
  if (items & kKeepAliveInterval) setKeepAliveInterval(fd, kKeepAliveSeconds);
  if (items & kKeepAliveCount) setKeepAliveCount(fd, kKeepAliveProbes);
  // Only a socket already torn down refuses the option; it may still have
  // it from the listener. Without it, the first write could end the process.
  if ((items & kNoSigpipe) && !suppressSigpipe(fd) && !sigpipeSuppressed(fd)) {
    // This replaces the errno of the refused call, so that the accept loop moves on to the next
    // connection at once instead of ending or backing off.
    errno = ECONNABORTED;
    return false;
  }
  if ((items & kCloseOnExec) && !setCloseOnExec(fd)) return false;
  return (items & kNonBlocking) == 0 || setNonBlocking(fd);
}

void setUpListener(int fd) { giveSetUpItems(fd, kSocketOptions); }

int ConnectionSetUp::accept(int listener, const char** failedCall, AcceptCall take) const {
  int fd = take(listener, failedCall);
  if (fd < 0) return -1;
  // On Linux the set is empty, so this makes no system call and succeeds. On macOS it holds
  // close-on-exec, the keep-alive idle time and no-SIGPIPE.
  if (giveSetUpItems(fd, perConnection_)) return fd;
  // close() may overwrite errno, and the caller decides by it whether to go on.
  int saved = errno;
  ::close(fd);
  errno = saved;
  *failedCall = "setnonblock";
  return -1;
}

}  // namespace vantrel
