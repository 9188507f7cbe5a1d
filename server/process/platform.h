#pragma once
// What differs between the hosts the service runs on (macOS with kqueue, Linux
// with epoll), one function each. Everything else is plain POSIX.
#include <sys/socket.h>
#include <sys/types.h>

#include "server/process/send_flags.h"

namespace vantrel {

// The hosts whose kernels behave differently where it matters here.
enum class Host { Linux, MacOS, OtherBsd };

#if defined(__linux__)
inline constexpr Host kHost = Host::Linux;
#elif defined(__APPLE__)
inline constexpr Host kHost = Host::MacOS;
#else
inline constexpr Host kHost = Host::OtherBsd;
#endif

// accept(). On Linux the socket comes close-on-exec and non-blocking at once
// (accept4); elsewhere it comes as the kernel makes it, and the connection
// set-up adds what it lacks. Returns the descriptor, or -1 with errno set;
// `failedCall` is then "accept".
int acceptConnection(int listener, const char** failedCall);

// A new socket, close-on-exec and non-blocking; -1 with errno and `failedCall`.
int openStreamSocket(int family, const char** failedCall);

// Descriptor flags, one system call each where the host allows; false with
// errno set on failure.
bool setCloseOnExec(int fd);
bool setNonBlocking(int fd);
bool isCloseOnExec(int fd);
bool isNonBlocking(int fd);

// TCP keep-alive, one option each. Failures are ignored by design.
void setKeepAliveOn(int fd);
void setKeepAliveIdle(int fd, int seconds);
void setKeepAliveInterval(int fd, int seconds);
void setKeepAliveCount(int fd, int count);
// The present values: keep-alive on (0 or 1), idle time and interval in
// seconds, probe count; -1 where the host cannot tell.
int keepAliveOn(int fd);
int keepAliveIdle(int fd);
int keepAliveInterval(int fd);
int keepAliveCount(int fd);

// Makes writes on this socket fail with EPIPE instead of raising SIGPIPE,
// where the host does that per socket (SO_NOSIGPIPE). False when the socket
// refused the option.
bool suppressSigpipe(int fd);
// Whether a write on this socket can no longer raise SIGPIPE: told by the
// socket where the host does it per socket, true where every send carries
// MSG_NOSIGNAL, false where the host has neither.
bool sigpipeSuppressed(int fd);

// The host's limit on listen queues, or 0 when it cannot be read.
long readListenQueueLimit();

}  // namespace vantrel
