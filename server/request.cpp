/*
 * Copies request records, decodes paths and frees oversized strings. URL parts are views into the
 * record's own target, so copying or freeing that string also means moving or clearing them.
 */
#include "server/request.h"

#include "server/http/byte_classes.h"

namespace vantrel {

namespace {

void releaseIfLarge(std::string& s) {
  // Swapped, since clear() would keep the capacity.
  if (s.capacity() > RequestTexts::kKeepCapacity) std::string().swap(s);
}

}  // namespace

std::string Url::path() const {
  std::string out;
  out.reserve(rawPath.size());
  auto hex = [&](std::size_t at) { return hexValue(static_cast<unsigned char>(rawPath[at])); };
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    // The bound keeps both digits in range: "%2F" gives 2 * 16 + 15 = 47, '/'; a malformed escape
    // stays as sent.
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && hex(i + 1) >= 0 && hex(i + 2) >= 0) {
      out.push_back(static_cast<char>(hex(i + 1) * 16 + hex(i + 2)));
      i += 2;
    } else {
      out.push_back(rawPath[i]);
    }
  }
  return out;
}

void RequestTexts::releaseLarge() {
  releaseIfLarge(target);
  releaseIfLarge(host);
}

Request& Request::operator=(const Request& other) {
  if (this == &other) return *this;
  RequestTexts::operator=(other);
  RequestValues::operator=(other);
  // Must follow both copies: until then the views point into the other record's target.
  rebaseUrl(other);
  return *this;
}

// A view into the other record's target becomes the same span of this one's.
void Request::rebaseUrl(const Request& from) {
  const char* base = from.target.data();
  auto rebase = [&](std::string_view& part) {
    if (part.data() >= base && part.data() <= base + from.target.size())
      part = std::string_view(target).substr(static_cast<std::size_t>(part.data() - base), part.size());
  };
  for (std::string_view* part : {&url.scheme, &url.authority, &url.rawPath, &url.rawQuery}) rebase(*part);
}

void Request::dropTarget() {
  url = Url();
  std::string().swap(target);
}

}  // namespace vantrel
