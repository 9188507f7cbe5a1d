/*
 * Gives sockets their options and descriptor flags, tracked as a bit mask. The first accepted
 * socket is inspected, and what it lacks becomes the mask applied to it and to each later one,
 * which spares later connections the queries. This relies on one listener passing on the same
 * items every time.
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

// An option the host lacks reads as -1, so its bit stays clear and the item counts as not
// inherited.
SetUpItems setUpItemsPresent(int fd) {
  return itemIf(isCloseOnExec(fd), kCloseOnExec) | itemIf(isNonBlocking(fd), kNonBlocking) |
         itemIf(noDelayIsOn(fd), kNoDelay) | itemIf(keepAliveOn(fd) == 1, kKeepAliveOn) |
         itemIf(keepAliveIdle(fd) == kKeepAliveSeconds, kKeepAliveIdle) |
         itemIf(keepAliveInterval(fd) == kKeepAliveSeconds, kKeepAliveInterval) |
         itemIf(keepAliveCount(fd) == kKeepAliveProbes, kKeepAliveCount) |
         itemIf(sigpipeSuppressed(fd), kNoSigpipe);
}

SetUpItems perConnectionSetUp(SetUpItems firstArrivedWith) {
  // A first socket lacking only close-on-exec (1) and the keep-alive idle time (16) leaves the
  // mask 17.
  return kEverySetUpItem & ~firstArrivedWith;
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
  if (items & kNoSigpipe) suppressSigpipe(fd);
  // The flags come last because only they can fail the call; errno is then still that of the
  // failed flag.
  if ((items & kCloseOnExec) && !setCloseOnExec(fd)) return false;
  return (items & kNonBlocking) == 0 || setNonBlocking(fd);
}

void setUpConnection(int fd) { giveSetUpItems(fd, kEverySetUpItem & ~kDescriptorFlags); }

int ConnectionSetUp::accept(int listener, const char** failedCall, AcceptCall take) {
  int fd = take(listener, failedCall);
  if (fd < 0) return -1;
  if (!learned_) {
    perConnection_ = perConnectionSetUp(setUpItemsPresent(fd));
    learned_ = true;
  }
  if (giveSetUpItems(fd, perConnection_)) return fd;
  // close may overwrite errno, and the caller reads it to choose between retrying and giving up.
  int saved = errno;
  ::close(fd);
  errno = saved;
  *failedCall = "setnonblock";
  return -1;
}

}  // namespace vantrel
