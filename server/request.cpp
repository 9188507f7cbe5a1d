/*
 * Decodes the path of a parsed target, and copies, trims and clears the request record. The URL
 * parts are views into the target string, so code that replaces or frees that string must also
 * move or clear the views. Copying and clearing name their fields one by one, so a new field has
 * to be added to both.
 */
#include "server/request.h"

namespace vantrel {

namespace {

// Strings that grew past this for one head give their memory back when the
// next head starts, rather than holding it for the life of the connection.
constexpr std::size_t kKeepCapacity = 4096;

void clearKeepingLittle(std::string& s) {
  // clear() alone keeps the capacity; swapping with an empty temporary frees it at once.
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
  s.clear();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Url::path() const {
  std::string out;
  out.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    // Both hex digits must lie inside the path: %2F gives 2 * 16 + 15 = 47, a slash, while a
    // cut-off %4 at the end is copied as it stands. Output is not decoded again, so %2541 becomes
    // %41.
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && hexValue(rawPath[i + 1]) >= 0 &&
        hexValue(rawPath[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(rawPath[i + 1]) * 16 + hexValue(rawPath[i + 2])));
      i += 2;
    } else {
      out.push_back(rawPath[i]);
    }
  }
  return out;
}

Request::Request(const Request& other) { *this = other; }

Request& Request::operator=(const Request& other) {
  if (this == &other) return *this;
  method = other.method;
  target = other.target;
  url = other.url;
  major = other.major;
  minor = other.minor;
  host = other.host;
  contentLength = other.contentLength;
  chunked = other.chunked;
  closeWanted = other.closeWanted;
  continuePending = other.continuePending;
  barePreface = other.barePreface;
  ambiguousFraming = other.ambiguousFraming;
  connectionKeepAliveWord = other.connectionKeepAliveWord;
  connectionCloseWord = other.connectionCloseWord;
  expect = other.expect;
  rebaseUrl(other);
  return *this;
}

// A view into the other record's target becomes the same span of this one's.
void Request::rebaseUrl(const Request& from) {
  const char* base = from.target.data();
  auto rebase = [&](std::string_view& part) {
    // The end is included so that an empty view there moves too; a default view has a null pointer
    // and stays as it is.
    if (part.data() >= base && part.data() <= base + from.target.size())
      part = std::string_view(target).substr(static_cast<std::size_t>(part.data() - base), part.size());
  };
  for (std::string_view* part : {&url.scheme, &url.authority, &url.rawPath, &url.rawQuery}) rebase(*part);
}

void Request::dropLongTarget() {
  if (target.capacity() <= kKeepCapacity) return;
  // The views go first, as they would dangle once the target's memory is freed.
  url = Url();
  std::string().swap(target);
}

void Request::reset() {
  method.clear();
  clearKeepingLittle(target);
  url = Url();
  major = 1;
  minor = 1;
  clearKeepingLittle(host);
  contentLength = 0;
  chunked = false;
  closeWanted = false;
  continuePending = false;
  barePreface = false;
  ambiguousFraming = false;
  connectionKeepAliveWord = false;
  connectionCloseWord = false;
  expect = Expect::None;
}

}  // namespace vantrel
