/*
 * Compares ASCII text without regard to case, whole or as a delimited word inside a longer value.
 */
#include "server/http/tokens.h"

#include "server/http/byte_classes.h"

namespace vantrel {

namespace {

bool isWordBoundary(char c) { return c == ' ' || c == ',' || c == '\t'; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Tries each offset, checking the cheap boundaries before the text. In "keep-alive, Close" the
// token "close" matches at offset 12, after the space; in "closed" the following 'd' rules it out.
bool wordMatch(std::string_view value, std::string_view token) {
  if (token.empty() || value.size() < token.size()) return false;
  for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
    if (at > 0 && !isWordBoundary(value[at - 1])) continue;
    std::size_t after = at + token.size();
    if (after < value.size() && !isWordBoundary(value[after])) continue;
    if (equalsIgnoreCase(value.substr(at, token.size()), token)) return true;
  }
  return false;
}

}  // namespace vantrel
