#pragma once
// What each byte may be in the parts of a request, and the few byte helpers
// every reader of the room shares. The rules are constant expressions, and
// one table built from them at compile time answers every class of a byte in
// one lookup, so a hot loop tests a byte with one load and a mask.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantrel {

// tchar of RFC 9110: a method or a field name.
constexpr bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A byte that may stand in a Host value: the bytes of reg-name, IP
// literals and the port.
constexpr bool isHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// Field values may hold the tab and the bytes 0x80 to 0xFF, but no other
// control byte.
constexpr bool isFieldValueByte(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7F; }

// A byte no target may hold.
constexpr bool isTargetControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A byte that asks nothing more of an origin-form path holding it: not a
// control byte, not the '?' that begins a query, not the '%' of an escape.
// A path of such bytes is taken whole as the raw path.
constexpr bool plainPathByte(unsigned char c) { return !isTargetControlByte(c) && c != '?' && c != '%'; }

constexpr bool isSpaceOrTab(unsigned char c) { return c == ' ' || c == '\t'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The ASCII space and tab stripped from both ends.
constexpr std::string_view trimSpaceTab(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrTab(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The classes, as bits. CR and LF are of no class but kTargetControl, so
// every run of the head stops at them.
enum ByteClass : std::uint8_t {
  kToken = 1,          // a method or a field name
  kHost = 2,           // a Host value
  kValue = 4,          // any field value
  kPlainPath = 8,      // an origin-form path that needs no further look; not the space that ends it
  kBlank = 16,         // space and tab around a value
  kTargetControl = 32, // no target may hold it
  kQuestion = 64,      // the '?' that begins a query
  kPercent = 128,      // the '%' of an escape
};

inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<unsigned char>(c);
    std::uint8_t classes = 0;
    if (isTokenChar(byte)) classes |= kToken;
    if (isHostByte(byte)) classes |= kHost;
    if (isFieldValueByte(byte)) classes |= kValue;
    if (plainPathByte(byte) && c != ' ') classes |= kPlainPath;
    if (isSpaceOrTab(byte)) classes |= kBlank;
    if (isTargetControlByte(byte)) classes |= kTargetControl;
    if (c == '?') classes |= kQuestion;
    if (c == '%') classes |= kPercent;
    table[c] = classes;
  }
  return table;
}();

constexpr std::uint8_t classesOf(unsigned char c) { return kByteClasses[c]; }
constexpr bool isOf(char c, std::uint8_t classes) { return (classesOf(static_cast<unsigned char>(c)) & classes) != 0; }

// How many bytes from the start of `text` are of one of `classes`.
constexpr std::size_t runLength(std::string_view text, std::uint8_t classes) {
  std::size_t at = 0;
  while (at < text.size() && isOf(text[at], classes)) ++at;
  return at;
}

// Every byte of `text` of one of `classes`; true for empty text.
constexpr bool allOf(std::string_view text, std::uint8_t classes) { return runLength(text, classes) == text.size(); }

// Eight bytes at `bytes`, none below 0x20 and none 0x7F: valid value bytes,
// a tab excepted. A word that holds either is looked at byte by byte.
inline bool plainValueWord(const char* bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  std::uint64_t below20 = (word - 0x20 * kOnes) & ~word & kHighs;
  std::uint64_t del = word ^ (0x7F * kOnes);
  std::uint64_t is7F = (del - kOnes) & ~del & kHighs;
  return (below20 | is7F) == 0;
}

}  // namespace vantrel
