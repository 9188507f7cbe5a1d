#include "server/http/plain_head.h"

#include <cstring>

#include "server/http/field_facts.h"
#include "server/http/header_section.h"
#include "server/http/request_target.h"
#include "server/http/tokens.h"

namespace vantrel {

namespace {

constexpr std::size_t kNotPlain = 0;
constexpr std::string_view kLineEnd = "\r\n";
// A head with more field lines is rare enough to go line by line, where
// the field-line limit is counted.
constexpr std::size_t kMostFieldLines = 100;

// The plain field values head reading acts on, as it would take them.
struct PlainFields {
  std::size_t hosts = 0;
  std::string_view host;
  std::size_t connections = 0;
  bool close = false;
  bool keepAlive = false;
};

// Blanks, host bytes, blanks: the host bytes are the value kept. Anything
// else is left for the line by line reader to judge.
bool takePlainHost(std::string_view value, PlainFields& fields) {
  std::string_view host = trimSpaceTab(value);
  if (hostRunLength(host) != host.size() || host.size() > FieldFacts::kHostKeep) return false;
  fields.host = host;
  return ++fields.hosts == 1;
}

// One Connection value holding only "close" or only "keep-alive".
bool takePlainConnection(std::string_view value, PlainFields& fields) {
  std::string_view word = trimSpaceTab(value);
  fields.close = equalsIgnoreCase(word, "close");
  fields.keepAlive = equalsIgnoreCase(word, "keep-alive");
  return (fields.close || fields.keepAlive) && ++fields.connections == 1;
}

// A plain Host value is made of valid value bytes by its nature; every
// other value is checked.
bool takeField(std::string_view name, std::string_view value, PlainFields& fields) {
  switch (keptFieldNamed(name)) {
    case KeptField::None: return validFieldValue(value);
    case KeptField::Host: return takePlainHost(value, fields);
    case KeptField::Connection: return validFieldValue(value) && takePlainConnection(value, fields);
    default: return false;
  }
}

// The field lines from `at` through the empty line: the offset after it,
// or kNotPlain.
std::size_t readPlainFields(std::string_view bytes, std::size_t at, PlainFields& fields) {
  for (std::size_t lines = 0; lines <= kMostFieldLines; ++lines) {
    std::string_view rest = bytes.substr(at);
    if (rest.substr(0, kLineEnd.size()) == kLineEnd) return at + kLineEnd.size();
    // A blank first byte (a continuation) ends the token run at once.
    std::size_t nameEnd = tokenRunLength(rest);
    if (nameEnd == 0 || nameEnd == rest.size() || rest[nameEnd] != ':') return kNotPlain;
    std::string_view afterColon = rest.substr(nameEnd + 1);
    const void* cr = std::memchr(afterColon.data(), '\r', afterColon.size());
    if (cr == nullptr) return kNotPlain;
    std::size_t valueSize = static_cast<std::size_t>(static_cast<const char*>(cr) - afterColon.data());
    std::string_view value = afterColon.substr(0, valueSize);
    if (afterColon.substr(valueSize, kLineEnd.size()) != kLineEnd ||
        !takeField(rest.substr(0, nameEnd), value, fields))
      return kNotPlain;
    at += nameEnd + 1 + valueSize + kLineEnd.size();
  }
  return kNotPlain;
}

// "HTTP/1.1" or "HTTP/1.0" and the line end: the minor version, or -1.
int plainVersion(std::string_view rest) {
  if (rest.size() < 10 || rest.substr(0, 7) != "HTTP/1." || rest.substr(8, 2) != kLineEnd) return -1;
  return rest[7] == '1' ? 1 : rest[7] == '0' ? 0 : -1;
}

std::size_t readPlainHeadInto(std::string_view bytes, Request& request) {
  std::size_t methodEnd = tokenRunLength(bytes);
  if (methodEnd == 0 || methodEnd > Request::kMethodKeep || methodEnd == bytes.size() || bytes[methodEnd] != ' ')
    return kNotPlain;
  std::size_t targetEnd = bytes.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) return kNotPlain;
  int minor = plainVersion(bytes.substr(targetEnd + 1));
  if (minor < 0) return kNotPlain;

  // The record was reset when the head began, and appending to an empty
  // string takes fewer steps than assigning it.
  request.method.append(bytes.data(), methodEnd);
  request.target.append(bytes.data() + methodEnd + 1, targetEnd - methodEnd - 1);
  // The target's own checks refuse the line ends a target that ran past
  // its line would hold.
  TargetParse parsed = parseTarget(request.method, request.target, request.url);
  if (!parsed.ok) return kNotPlain;

  PlainFields fields;
  std::size_t end = readPlainFields(bytes, targetEnd + 1 + 10, fields);
  // Without a Host, a 1.1 head is refused unless it is CONNECT: the line
  // by line reader decides.
  if (end == kNotPlain || (fields.hosts == 0 && minor == 1)) return kNotPlain;

  request.major = 1;
  request.minor = minor;
  if (request.url.authority.size() > parsed.authorityHost)
    request.host.assign(request.url.authority.substr(parsed.authorityHost));
  else if (fields.hosts == 1)
    request.host.append(fields.host.data(), fields.host.size());
  request.closeWanted = fields.close || (minor == 0 && !fields.keepAlive);
  request.connectionCloseWord = fields.close;
  request.connectionKeepAliveWord = fields.keepAlive;
  return end;
}

}  // namespace

std::size_t readPlainHead(std::string_view bytes, Request& request) {
  std::size_t size = readPlainHeadInto(bytes, request);
  if (size == kNotPlain) request.reset();
  return size;
}

}  // namespace vantrel
