#include "server/http/request_reader.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "server/http/request_target.h"
#include "server/http/tokens.h"

namespace vantrel {

namespace {

// A line longer than this leaves the scratch string's memory to the
// allocator when the next head starts, rather than holding it for the life
// of the connection.
constexpr std::size_t kScratchKeep = 64 * 1024;

#define VANTREL_ERROR_HEAD(status) \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define VANTREL_REASONED(status, reason) VANTREL_ERROR_HEAD(status ": " reason) status ": " reason

constexpr std::string_view kTooLarge =
    VANTREL_ERROR_HEAD("431 Request Header Fields Too Large") "431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest = VANTREL_ERROR_HEAD("400 Bad Request") "400 Bad Request";
constexpr std::string_view kNotImplemented =
    VANTREL_ERROR_HEAD("501 Not Implemented") "Unsupported transfer encoding";
constexpr std::string_view kVersionNotSupported =
    VANTREL_REASONED("505 HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view kMissingHost =
    VANTREL_REASONED("400 Bad Request", "missing required Host header");
constexpr std::string_view kMalformedHost = VANTREL_REASONED("400 Bad Request", "malformed Host header");
constexpr std::string_view kInvalidHeaderName =
    VANTREL_REASONED("400 Bad Request", "invalid header name");

#undef VANTREL_REASONED
#undef VANTREL_ERROR_HEAD

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.0" and "HTTP/1.1", or "HTTP/" digit "." digit.
bool parseVersion(std::string_view text, int& major, int& minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !isDigit(text[5]) || text[6] != '.' ||
      !isDigit(text[7]))
    return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

std::string_view trimLengthValue(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, no sign, at most 2^63 - 1 (leading zeros allowed).
bool parseContentLength(std::string_view text, std::int64_t& length) {
  if (text.empty()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  length = static_cast<std::int64_t>(value);
  return true;
}

bool isHostByte(unsigned char c) {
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

bool validHostValue(std::string_view value) {
  for (char c : value)
    if (!isHostByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool forbiddenTrailerName(std::string_view name) {
  return name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length";
}

HeadOutcome fromVerdict(HeaderSection::Verdict verdict) {
  switch (verdict) {
    case HeaderSection::Verdict::Bad: return HeadOutcome::BadRequest;
    case HeaderSection::Verdict::TooMany: return HeadOutcome::TooLarge;
    default: return HeadOutcome::NeedMore;
  }
}

}  // namespace

void HeadReader::start(Request& request) {
  request_ = &request;
  request.reset();
  phase_ = Phase::RequestLine;
  verdict_ = HeadOutcome::NeedMore;
  receivedAny_ = false;
  atLineStart_ = true;
  authorityHost_ = 0;
  if (partial_.capacity() > kScratchKeep) std::string().swap(partial_);
  partial_.clear();
}

HeadResult HeadReader::conclude(HeadOutcome outcome, std::size_t consumed) {
  phase_ = Phase::Over;
  verdict_ = outcome;
  return HeadResult{outcome, consumed};
}

HeadResult HeadReader::feed(std::string_view bytes) {
  if (phase_ == Phase::Over) return HeadResult{verdict_, 0};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    receivedAny_ = true;
    if (atLineStart_) {
      atLineStart_ = false;
      if (phase_ == Phase::Headers) {
        HeaderSection::Verdict verdict = section_.lineStart(static_cast<unsigned char>(bytes[pos]));
        if (verdict != HeaderSection::Verdict::More) return conclude(fromVerdict(verdict), pos);
      }
    }
    const char* from = bytes.data() + pos;
    std::size_t available = bytes.size() - pos;
    const void* lf = std::memchr(from, '\n', available);
    if (lf == nullptr) {
      partial_.append(from, available);
      return HeadResult{HeadOutcome::NeedMore, bytes.size()};
    }
    auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
    std::string_view line(from, length);
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos += length + 1;
    atLineStart_ = true;
    HeadOutcome outcome = processLine(line);
    partial_.clear();
    if (outcome != HeadOutcome::NeedMore) return conclude(outcome, pos);
  }
  return HeadResult{HeadOutcome::NeedMore, pos};
}

HeadResult HeadReader::finish() {
  if (phase_ == Phase::Over) return HeadResult{verdict_, 0};
  if (!receivedAny_) return conclude(HeadOutcome::SilentEnd, 0);
  if (!atLineStart_) {
    // No LF ended this line, so a CR at its end is part of it.
    atLineStart_ = true;
    HeadOutcome outcome = processLine(partial_);
    partial_.clear();
    if (outcome != HeadOutcome::NeedMore) return conclude(outcome, 0);
  }
  if (phase_ == Phase::Headers && section_.endOfInput() == HeaderSection::Verdict::TooMany)
    return conclude(HeadOutcome::TooLarge, 0);
  return conclude(HeadOutcome::BadRequest, 0);
}

HeadOutcome HeadReader::processLine(std::string_view line) {
  return phase_ == Phase::RequestLine ? requestLine(line) : headerLine(line);
}

HeadOutcome HeadReader::requestLine(std::string_view line) {
  std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return HeadOutcome::BadRequest;
  std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return HeadOutcome::BadRequest;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);

  Request& request = *request_;
  if (method.empty() || !allTokenChars(method)) return HeadOutcome::BadRequest;
  if (!parseVersion(version, request.major, request.minor)) return HeadOutcome::BadRequest;
  TargetParse parsed = parseTarget(method, target, request.url);
  if (!parsed.ok) return HeadOutcome::BadRequest;

  request.method.assign(method);
  request.target.assign(target);
  request.versionText.assign(version);
  authorityHost_ = parsed.authorityHost;
  phase_ = Phase::Headers;
  section_.start(&request.header);
  return HeadOutcome::NeedMore;
}

HeadOutcome HeadReader::headerLine(std::string_view line) {
  HeaderSection::Verdict verdict = section_.lineEnd(line);
  if (verdict == HeaderSection::Verdict::End) return completeHead();
  return fromVerdict(verdict);
}

// The checks after the header section, in the order that decides which
// failure is reported when several apply.
HeadOutcome HeadReader::completeHead() {
  Request& request = *request_;
  HeaderMap& header = request.header;
  std::size_t hosts = header.count("Host");
  if (hosts > 1) return HeadOutcome::BadRequest;

  HeadOutcome framing = frameBody();
  if (framing != HeadOutcome::NeedMore) return framing;

  bool preface = request.method == "PRI" && request.target == "*";
  bool accepted = request.major == 1 || (request.major == 2 && request.minor == 0 && preface);
  if (!accepted) return HeadOutcome::VersionNotSupported;

  request.barePreface = preface && request.versionText == "HTTP/2.0" && section_.fieldLines() == 0;
  if (request.atLeast11() && hosts == 0 && request.method != "CONNECT" && !request.barePreface)
    return HeadOutcome::MissingHost;
  const std::string* hostValue = header.first("Host");
  if (hosts == 1 && !validHostValue(*hostValue)) return HeadOutcome::MalformedHost;
  for (const HeaderField& field : header)
    if (field.name.empty() || !allTokenChars(field.name)) return HeadOutcome::InvalidHeaderName;

  if (request.url.authority.size() > authorityHost_)
    request.host.assign(request.url.authority, authorityHost_);
  else if (hostValue != nullptr)
    request.host.assign(*hostValue);
  header.remove("Host");

  if (request.barePreface) request.contentLength = -1;
  bool oneZero = request.major == 1 && request.minor == 0;
  request.closeWanted = request.barePreface || elementMatch(header, "Connection", "close") ||
                        (oneZero && !elementMatch(header, "Connection", "keep-alive"));
  return HeadOutcome::Done;
}

HeadOutcome HeadReader::frameBody() {
  Request& request = *request_;
  HeaderMap& header = request.header;

  // Version 0.0 is framed as 1.1 (and refused at the version check).
  bool framedAs11 = request.atLeast11() || (request.major == 0 && request.minor == 0);
  if (std::size_t codings = header.count("Transfer-Encoding"); codings > 0) {
    if (!framedAs11) {
      request.ambiguousFraming = true;
    } else {
      if (codings > 1 || !equalsIgnoreCase(*header.first("Transfer-Encoding"), "chunked"))
        return HeadOutcome::NotImplemented;
      request.chunked = true;
    }
    header.remove("Transfer-Encoding");
  }

  std::int64_t length = 0;
  std::size_t lengths = header.count("Content-Length");
  if (lengths > 0) {
    std::string_view first = trimLengthValue(*header.first("Content-Length"));
    for (const HeaderField& field : header)
      if (field.name == "Content-Length" && trimLengthValue(field.value) != first)
        return HeadOutcome::BadRequest;
    if (!parseContentLength(first, length)) return HeadOutcome::BadRequest;
    if (lengths > 1) {
      scratch_.assign(first);
      header.set("Content-Length", scratch_);
    }
  }

  if (!request.chunked) {
    request.contentLength = length;
    return HeadOutcome::NeedMore;
  }
  if (lengths > 0) {
    // Both framings on one request: the chunked coding wins, but the
    // connection is not trusted with another request.
    header.remove("Content-Length");
    request.ambiguousFraming = true;
  }
  request.contentLength = -1;
  return recordTrailerNames();
}

HeadOutcome HeadReader::recordTrailerNames() {
  Request& request = *request_;
  HeaderMap& header = request.header;
  if (!header.has("Trailer")) return HeadOutcome::NeedMore;
  for (const HeaderField& field : header) {
    if (field.name != "Trailer") continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view element = trimSpaceTab(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (element.empty()) continue;
      scratch_.assign(element);
      if (allTokenChars(scratch_)) canonicaliseInPlace(scratch_);
      if (forbiddenTrailerName(scratch_)) return HeadOutcome::BadRequest;
      bool known = false;
      for (const std::string& name : request.trailerNames) known = known || name == scratch_;
      if (!known) request.trailerNames.push_back(scratch_);
    }
  }
  header.remove("Trailer");
  return HeadOutcome::NeedMore;
}

std::string_view protocolErrorReply(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::TooLarge: return kTooLarge;
    case HeadOutcome::BadRequest: return kBadRequest;
    case HeadOutcome::NotImplemented: return kNotImplemented;
    case HeadOutcome::VersionNotSupported: return kVersionNotSupported;
    case HeadOutcome::MissingHost: return kMissingHost;
    case HeadOutcome::MalformedHost: return kMalformedHost;
    case HeadOutcome::InvalidHeaderName: return kInvalidHeaderName;
    case HeadOutcome::NeedMore:
    case HeadOutcome::Done:
    case HeadOutcome::SilentEnd:
      break;
  }
  return {};
}

bool budgetTurnsInto431(HeadOutcome outcome) {
  return outcome == HeadOutcome::BadRequest || outcome == HeadOutcome::NotImplemented;
}

}  // namespace vantrel
