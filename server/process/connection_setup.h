#pragma once
// What every accepted connection is given before its task starts: close-on-
// exec, non-blocking mode, TCP no-delay, keep-alive 15 s / 15 s / 9 probes
// and no SIGPIPE on write.
//
// Most of it can come from the listener. Linux copies the listener's socket
// options to an accepted socket, and accept4 sets the descriptor flags. macOS
// copies no-delay, keep-alive on, its interval and count, and SO_NOSIGPIPE,
// and a socket accepted from a non-blocking listener is non-blocking; it does
// not copy the keep-alive idle time, and close-on-exec, a flag of the
// descriptor, is never inherited. So the listener is given all it can pass
// on, the first connection shows item by item what arrived, and every
// connection is then given only what did not.

namespace vantrel {

// The items of the set-up, one bit each.
enum SetUpItem : unsigned {
  kCloseOnExec = 1u << 0,
  kNonBlocking = 1u << 1,
  kNoDelay = 1u << 2,
  kKeepAliveOn = 1u << 3,
  kKeepAliveIdle = 1u << 4,
  kKeepAliveInterval = 1u << 5,
  kKeepAliveCount = 1u << 6,
  kNoSigpipe = 1u << 7,
};
using SetUpItems = unsigned;
inline constexpr SetUpItems kEverySetUpItem = (1u << 8) - 1;
// Items whose failure fails the accept (the rest are ignored when refused).
inline constexpr SetUpItems kDescriptorFlags = kCloseOnExec | kNonBlocking;

// The items `fd` has already, each with the wanted value.
SetUpItems setUpItemsPresent(int fd);

// What each connection must be given, from what the first connection
// arrived with: every item it lacked, and only those.
SetUpItems perConnectionSetUp(SetUpItems firstArrivedWith);

// Gives `fd` the socket options among `items` (refusals ignored), then the
// descriptor flags among them. False with errno set when a descriptor flag
// cannot be set.
bool giveSetUpItems(int fd, SetUpItems items);

// Every socket option of the set-up, on a listener for accepted sockets to
// inherit, or on one connection; refusals are ignored.
void setUpConnection(int fd);

// Accepts connections and sets each up, learning from the first one what
// the listener passes on.
// The call that takes one connection off a listener: -1 with errno set and
// `failedCall` naming the call on failure.
using AcceptCall = int (*)(int listener, const char** failedCall);

class ConnectionSetUp {
 public:
  // A set-up connection, or -1 with errno set and `failedCall` naming the
  // call that failed ("accept" or "setnonblock").
  int accept(int listener, const char** failedCall, AcceptCall take);

 private:
  bool learned_ = false;
  SetUpItems perConnection_ = kEverySetUpItem;
};

}  // namespace vantrel
