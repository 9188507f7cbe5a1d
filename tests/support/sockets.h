#pragma once
// Loopback TCP sockets for tests, with nothing of the service: the runtime
// and process rooms' tests use them without linking a server.
#include <sys/socket.h>

namespace vantrel::test {

// The socket address of host:port (an IPv4 or IPv6 literal); returns its length.
socklen_t loopbackAddress(const char* host, int port, sockaddr_storage& addr);
// Connects a TCP socket to host:port (IPv4 or IPv6 literal); -1 on failure.
int connectTcp(const char* host, int port);
// Two ends of one TCP connection on 127.0.0.1, both blocking; false on failure.
bool loopbackTcpPair(int& client, int& accepted);

}  // namespace vantrel::test
