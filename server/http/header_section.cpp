#include "server/http/header_section.h"

#include <array>
#include <cstring>

#include "server/http/tokens.h"

namespace vantrel {

namespace {

bool isSpaceOrTab(unsigned char c) { return c == ' ' || c == '\t'; }

// Names are checked byte by byte on every request, so the token test is
// looked up rather than worked out.
const std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isTokenChar(static_cast<unsigned char>(c));
  return table;
}();

bool isToken(unsigned char c) { return kTokenChar[c]; }

// Field values may hold the tab and the bytes 0x80 to 0xFF, but no other
// control byte.
bool validValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A name made of token characters is canonicalised; one that also holds a
// space is kept as received so that the final header checks can refuse it.
enum class NameKind { Invalid, Token, WithSpace };

NameKind classifyName(std::string_view name) {
  if (name.empty()) return NameKind::Invalid;
  NameKind kind = NameKind::Token;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (isToken(c)) continue;
    if (c != ' ') return NameKind::Invalid;
    kind = NameKind::WithSpace;
  }
  return kind;
}

std::string_view trimLeadingSpaceTab(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && isSpaceOrTab(static_cast<unsigned char>(text[at]))) ++at;
  return text.substr(at);
}

}  // namespace

std::string_view trimSpaceTab(std::string_view text) {
  text = trimLeadingSpaceTab(text);
  while (!text.empty() && isSpaceOrTab(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

bool allTokenChars(std::string_view text) {
  for (char c : text)
    if (!isToken(static_cast<unsigned char>(c))) return false;
  return true;
}

void HeaderSection::start(HeaderMap* map) {
  map_ = map;
  fieldLines_ = 0;
  firstLine_ = true;
  pending_ = false;
  overLimit_ = false;
}

HeaderSection::Verdict HeaderSection::lineStart(unsigned char first) {
  bool continues = isSpaceOrTab(first);
  if (firstLine_) {
    firstLine_ = false;
    return continues ? Verdict::Bad : Verdict::More;
  }
  if (continues) return Verdict::More;
  return settlePending();
}

HeaderSection::Verdict HeaderSection::settlePending() {
  if (!pending_) return Verdict::More;
  pending_ = false;
  return overLimit_ ? Verdict::TooMany : Verdict::More;
}

HeaderSection::Verdict HeaderSection::lineEnd(std::string_view line) {
  if (line.empty()) return Verdict::End;
  if (isSpaceOrTab(static_cast<unsigned char>(line.front()))) return continuation(line);
  return fieldLine(line);
}

HeaderSection::Verdict HeaderSection::endOfInput() { return settlePending(); }

HeaderSection::Verdict HeaderSection::fieldLine(std::string_view line) {
  const void* colonAt = std::memchr(line.data(), ':', line.size());
  if (colonAt == nullptr) return Verdict::Bad;
  std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(colonAt) - line.data());
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  NameKind kind = classifyName(name);
  if (kind == NameKind::Invalid || !validValue(value)) return Verdict::Bad;

  pending_ = true;
  if (fieldLines_ == kMaxFieldLines) {
    overLimit_ = true;
    return Verdict::More;
  }
  ++fieldLines_;
  if (map_ != nullptr) {
    map_->add(name, trimSpaceTab(value));
    if (kind == NameKind::Token) canonicaliseInPlace(map_->back().name);
  }
  return Verdict::More;
}

// Each piece of a folded line is stripped on its own and the pieces are
// joined by one space; the spaces after the colon are dropped from the
// joined value, which matters when the first piece has an empty value.
HeaderSection::Verdict HeaderSection::continuation(std::string_view line) {
  if (!pending_ || !validValue(line)) return Verdict::Bad;
  if (overLimit_ || map_ == nullptr) return Verdict::More;
  std::string& value = map_->back().value;
  std::string_view piece = trimSpaceTab(line);
  if (!value.empty()) value.push_back(' ');
  value.append(piece);
  return Verdict::More;
}

}  // namespace vantrel
