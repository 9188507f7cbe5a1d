#include "server/process/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vantrel {
namespace {

TEST(SystemErrorText, FixedTextsOnEveryHost) {
  const std::pair<int, const char*> cases[] = {
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "can't assign requested address"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {ENOBUFS, "no buffer space available"},
      {ENOMEM, "cannot allocate memory"},
      {ETIMEDOUT, "operation timed out"},
      {ECONNRESET, "connection reset by peer"},
      {EAFNOSUPPORT, "address family not supported by protocol family"},
      {EPROTONOSUPPORT, "protocol not supported"},
      {EINVAL, "invalid argument"},
  };
  for (const auto& [errnum, text] : cases) EXPECT_EQ(systemErrorText(errnum), text) << errnum;
}

TEST(SystemErrorText, OtherNumbersUseTheHostTextInLowerCase) {
  // Both hosts describe ENOENT the same way.
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  const std::string hostText = std::strerror(EPIPE);
  const std::string text = systemErrorText(EPIPE);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text[0] >= 'a' && text[0] <= 'z') << text;
  EXPECT_EQ(text.substr(1), hostText.substr(1));
}

TEST(SystemErrorText, UndescribedNumbersPrintAsErrno) {
  for (int errnum : {4242, 0x7fff, -1}) {
    EXPECT_EQ(systemErrorText(errnum), "errno " + std::to_string(errnum));
  }
}

TEST(NetErrorText, ComposedOfOperationNetworkAddressAndCause) {
  const std::pair<NetError, const char*> cases[] = {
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
  for (int errnum : {ENOMEM, ENOBUFS, EINVAL, EBADF, ECONNABORTED, EAGAIN, EINTR, EPERM, 0}) {
    EXPECT_FALSE(isTemporaryAcceptError(errnum)) << errnum;
  }
}

TEST(FormatHostPort, BracketsHostsWithColons) {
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
