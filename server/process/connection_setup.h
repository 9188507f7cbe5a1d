#pragma once
// What every accepted connection is given before its task starts: close-on-
// exec, non-blocking mode, TCP no-delay, keep-alive 15 s / 15 s / 9 probes
// and no SIGPIPE on write.
//
// Most of it comes from the listener, which is given every socket option of
// the set-up before listen(), so that no connection can be queued before the
// options are there to be copied. What each host's kernel is counted on to
// copy is fixed per host; everything else is given to every connection:
// - Linux copies every socket option of the listener into the connection when
//   its handshake completes, and accept4 sets both descriptor flags. Sends
//   carry MSG_NOSIGNAL. Nothing is left to do per connection.
// - macOS copies no-delay, keep-alive on, its interval and count when the
//   SYN arrives, and a connection taken off a non-blocking listener is
//   non-blocking. It does not copy the keep-alive idle time, and close-on-exec
//   is a flag of the descriptor, never inherited. It copies SO_NOSIGPIPE too,
//   but without it a write after the peer's reset raises SIGPIPE and ends the
//   whole service, so that one is set on every connection all the same.
// - Any other host: nothing is counted on.
// Deciding from what one connection arrived with would be unsound: a value
// that equals the host's default looks copied when it is not.
#include "server/process/platform.h"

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
// Items whose failure fails the accept. Of the rest, refusals are ignored,
// all but that of no-SIGPIPE (see giveSetUpItems).
inline constexpr SetUpItems kDescriptorFlags = kCloseOnExec | kNonBlocking;
// The socket options among the items: what a listener can pass on.
inline constexpr SetUpItems kSocketOptions = kEverySetUpItem & ~kDescriptorFlags;

// The items `fd` has already, each with the wanted value.
SetUpItems setUpItemsPresent(int fd);

// What a connection accepted on `host` is given by the kernel and the accept
// call for certain, from a listener set up by setUpListener.
SetUpItems itemsCountedOn(Host host);

// Gives `fd` the socket options among `items` (refusals ignored), then the
// descriptor flags among them. False with errno set when the connection must
// not be served: a descriptor flag cannot be set, or a write to it could
// raise SIGPIPE (ECONNABORTED: only a socket already torn down refuses that
// option, and the accept loop skips it as it skips an aborted connection).
bool giveSetUpItems(int fd, SetUpItems items);

// Every socket option of the set-up, on a listener that has not yet called
// listen(), for the connections it queues to copy; refusals are ignored.
void setUpListener(int fd);

// The call that takes one connection off a listener: -1 with errno set and
// `failedCall` naming the call on failure.
using AcceptCall = int (*)(int listener, const char** failedCall);

// Accepts connections and gives each what `host` does not give it for
// certain.
class ConnectionSetUp {
 public:
  explicit ConnectionSetUp(Host host = kHost) : perConnection_(kEverySetUpItem & ~itemsCountedOn(host)) {}

  // A set-up connection, or -1 with errno set and `failedCall` naming the
  // call that failed ("accept" or "setnonblock").
  int accept(int listener, const char** failedCall, AcceptCall take) const;

 private:
  SetUpItems perConnection_;
};

}  // namespace vantrel
