#pragma once
// Error values of the socket paths and their texts, which are what the
// operator reads in the fatal line and in the accept-retry line.
//
// Errors in this room: a failure of the listener or the accept loop is a
// NetError value handed back to the caller (serve returns it); a failure
// that is ignored on purpose (a socket option) is said so where it happens.
#include <string>
#include <string_view>

namespace vantrel {

// The description of a system error number, starting in lower case; the same
// text on every host for the errors the listener and accept paths can meet.
// A number the host does not describe prints as "errno N".
std::string systemErrorText(int errnum);

// "syscall: system error text", or only the system error text without a call.
std::string syscallErrorText(std::string_view syscall, int errnum);

// An operation on a socket that failed in one system call, for example
// op "listen", net "tcp", addr ":8080", syscall "bind", errnum EADDRINUSE.
struct NetError {
  std::string op;
  std::string net;
  std::string addr;
  std::string syscall;
  int errnum = 0;

  // "listen tcp :8080: bind: address already in use"
  std::string text() const;
};

// Errors of accept that are expected to pass: the loop backs off and retries.
bool isTemporaryAcceptError(int errnum);

// host:port, with a host that contains a colon in square brackets and an
// empty host printed as nothing (":8080").
std::string formatHostPort(std::string_view host, int port);

}  // namespace vantrel
