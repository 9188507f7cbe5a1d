#pragma once
// The flags of every send(), known when compiling: the connection's send,
// inline in its callers, needs this and none of the rest of platform.h.
#include <sys/socket.h>

namespace vantrel {

// MSG_NOSIGNAL where that, not the socket, keeps SIGPIPE off. macOS keeps
// SO_NOSIGPIPE, which every release honours; MSG_NOSIGNAL is known only to
// recent ones.
#if !defined(SO_NOSIGPIPE) && defined(MSG_NOSIGNAL)
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

}  // namespace vantrel
