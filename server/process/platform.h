#pragma once
// What differs between the hosts the service runs on (macOS with kqueue, Linux
// with epoll), one function each. Everything else is plain POSIX.
#include <sys/socket.h>
#include <sys/types.h>

namespace vantrel {

// accept() that hands back a close-on-exec, non-blocking socket. Returns the
// descriptor, or -1 with errno set; `failedCall` names the call that failed
// ("accept" or "setnonblock").
int acceptConnection(int listener, const char** failedCall);

// A new socket, close-on-exec and non-blocking; -1 with errno and `failedCall`.
int openStreamSocket(int family, const char** failedCall);

// TCP keep-alive: on, first probe after `idleSeconds`, then every
// `intervalSeconds`, `count` probes. Failures are ignored by design.
void enableKeepAlive(int fd, int idleSeconds, int intervalSeconds, int count);

// Whether keep-alive is on with exactly these times and count.
bool keepAliveIs(int fd, int idleSeconds, int intervalSeconds, int count);

// Makes writes on this socket fail with EPIPE instead of raising SIGPIPE.
void suppressSigpipe(int fd);
// Whether writes on this socket can raise SIGPIPE no more.
bool sigpipeSuppressed(int fd);

// Flags for send(): MSG_NOSIGNAL where the host has it.
extern const int kSendFlags;

// The host's limit on listen queues, or 0 when it cannot be read.
long readListenQueueLimit();

}  // namespace vantrel
