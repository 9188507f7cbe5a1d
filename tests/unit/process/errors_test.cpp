/*
 * Pins the wording of error lines and host:port strings, and the split of accept errors into
 * temporary and lasting ones. The tests share no state: each passes numbers or strings to a
 * function and compares the result. Some expectations are built from strerror at run time, while
 * the network error lines are fixed literals that must hold on every host.
 */
#include "server/process/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vantrel {
namespace {

TEST(SystemErrorText, OtherNumbersUseTheHostTextInLowerCase) {
  // Both hosts describe ENOENT the same way.
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  // Copied into a string at once, as strerror may reuse its buffer on a later call.
  const std::string hostText = std::strerror(EPIPE);
  const std::string text = systemErrorText(EPIPE);
  // On an empty text substr(1) below would throw, so the test stops here.
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text[0] >= 'a' && text[0] <= 'z') << text;
  EXPECT_EQ(text.substr(1), hostText.substr(1));
}

TEST(SystemErrorText, UndescribedNumbersPrintAsErrno) {
  for (int errnum : {4242, 0x7fff, -1}) {
    EXPECT_EQ(systemErrorText(errnum), "errno " + std::to_string(errnum));
  }
}

// The fatal and accept-retry lines read the same on every host, also for the
// errors whose wording differs between the hosts' own descriptions.
TEST(NetErrorText, ComposedOfOperationNetworkAddressAndCause) {
  // An empty part vanishes with its separator: no network gives "listen :8080", no address "listen
  // tcp:", and no failing call puts the cause straight after the address.
  const std::pair<NetError, const char*> cases[] = {
      {{"listen", "tcp", ":8080", "bind", EADDRNOTAVAIL}, "listen tcp :8080: bind: can't assign requested address"},
      {{"listen", "tcp", ":8080", "socket", EAFNOSUPPORT},
       "listen tcp :8080: socket: address family not supported by protocol family"},
      {{"accept", "tcp", "[::]:8080", "accept", ETIMEDOUT}, "accept tcp [::]:8080: accept: operation timed out"},
      {{"accept", "tcp", "[::]:8080", "accept", ENFILE}, "accept tcp [::]:8080: accept: too many open files in system"},
      {{"listen", "tcp", ":8080", "bind", EADDRINUSE}, "listen tcp :8080: bind: address already in use"},
      {{"accept", "tcp", "[::]:8080", "accept", EMFILE}, "accept tcp [::]:8080: accept: too many open files"},
      {{"listen", "tcp", ":8080", "socket", EMFILE}, "listen tcp :8080: socket: too many open files"},
      {{"accept", "tcp", "0.0.0.0:8080", "setnonblock", ENOMEM},
       "accept tcp 0.0.0.0:8080: setnonblock: cannot allocate memory"},
      {{"listen", "", ":8080", "listen", EINVAL}, "listen :8080: listen: invalid argument"},
      {{"listen", "tcp", "", "setsockopt", EACCES}, "listen tcp: setsockopt: permission denied"},
      {{"accept", "tcp", ":8080", "", ENOBUFS}, "accept tcp :8080: no buffer space available"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(IsTemporaryAcceptError, OnlyResourceAndTransientErrors) {
  for (int errnum : {EMFILE, ENFILE, ETIMEDOUT, ECONNRESET}) EXPECT_TRUE(isTemporaryAcceptError(errnum)) << errnum;
  // Running out of memory or buffers does not count as temporary, though running out of
  // descriptors does.
  for (int errnum : {ENOMEM, ENOBUFS, EINVAL, EBADF, ECONNABORTED, EAGAIN, EINTR, EPERM, 0}) {
    EXPECT_FALSE(isTemporaryAcceptError(errnum)) << errnum;
  }
}

TEST(FormatHostPort, BracketsHostsWithColons) {
  // Port 0 is printed like any other, and an empty host leaves just the colon and the port.
  const std::tuple<const char*, int, const char*> cases[] = {
      {"", 8080, ":8080"},
      {"::", 8080, "[::]:8080"},
      {"0.0.0.0", 8080, "0.0.0.0:8080"},
      {"::ffff:127.0.0.1", 80, "[::ffff:127.0.0.1]:80"},
      {"localhost", 0, "localhost:0"},
  };
  for (const auto& [host, port, text] : cases) EXPECT_EQ(formatHostPort(host, port), text);
}

}  // namespace
}  // namespace vantrel
