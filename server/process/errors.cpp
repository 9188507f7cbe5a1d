#include "server/process/errors.h"

#include <cerrno>
#include <cstring>

namespace vantrel {
namespace {

struct ErrorText {
  int errnum;
  const char* text;
};

// Fixed texts, so that the lines an operator reads do not depend on the host's
// C library (glibc, for one, words several of these differently).
constexpr ErrorText kFixedTexts[] = {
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

// strerror_r comes in two shapes: the XSI one returns a status and fills the
// buffer, the GNU one returns the text. These overloads accept either.
[[maybe_unused]] const char* describedText(int status, const char* buffer) {
  return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* describedText(const char* text, const char*) { return text; }

bool isUndescribed(std::string_view text) {
  // glibc: "Unknown error N"; macOS: "Unknown error: N"; musl: "No error information".
  return text.empty() || text.starts_with("Unknown error") || text == "No error information";
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string systemErrorText(int errnum) {
  for (const ErrorText& entry : kFixedTexts) {
    if (entry.errnum == errnum) return entry.text;
  }
  char buffer[256] = {};
  const char* text = describedText(strerror_r(errnum, buffer, sizeof buffer), buffer);
  if (text == nullptr || isUndescribed(text)) return "errno " + std::to_string(errnum);
  return lowerFirst(text);
}

std::string syscallErrorText(std::string_view syscall, int errnum) {
  if (syscall.empty()) return systemErrorText(errnum);
  std::string text(syscall);
  text += ": ";
  text += systemErrorText(errnum);
  return text;
}

std::string NetError::text() const {
  std::string out = op;
  if (!net.empty()) {
    out += ' ';
    out += net;
  }
  if (!addr.empty()) {
    out += ' ';
    out += addr;
  }
  out += ": ";
  out += syscallErrorText(syscall, errnum);
  return out;
}

bool isTemporaryAcceptError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ETIMEDOUT || errnum == ECONNRESET;
}

std::string formatHostPort(std::string_view host, int port) {
  std::string out;
  const bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) out += '[';
  out += host;
  if (bracketed) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vantrel
