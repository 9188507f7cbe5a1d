#include "server/http/request_target.h"

#include "server/http/byte_classes.h"

namespace vantrel {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Raw bytes 0x80 to 0xFF are taken as they are, as everywhere in a target.
bool isRegNameChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c >= 0x80; }
bool isUserinfoChar(unsigned char c) { return isRegNameChar(c) || c == ':'; }
bool isZoneChar(unsigned char c) { return isUnreserved(c); }
bool isFutureChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool isAnyChar(unsigned char) { return true; }

// Every byte is allowed by `allowed` or starts a '%' and two hex digits.
template <typename Allowed>
bool validEscaped(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (hexValue(static_cast<unsigned char>(text[i + 1])) < 0 ||
          hexValue(static_cast<unsigned char>(text[i + 2])) < 0)
        return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool allDigits(std::string_view text) {
  for (char c : text)
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool validIpv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < text.size() && n < 4 && isDigit(static_cast<unsigned char>(text[n])))
      value = value * 10 + (text[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text.front() == '0')) return false;
    text.remove_prefix(n);
  }
  return text.empty();
}

// Eight groups of one to four hex digits, with "::" standing for one or more
// zero groups at most once, and an IPv4 address allowed in the last two.
bool validIpv6(std::string_view text) {
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  } else if (!text.empty() && text.front() == ':') {
    return false;
  }
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && hexValue(static_cast<unsigned char>(text[j])) >= 0) ++j;
    if (j < text.size() && text[j] == '.') {
      if (!validIpv4(text.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == text.size()) {
      return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validIpvFuture(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t dot = text.find('.', 1);
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == text.size()) return false;
  for (std::size_t i = 1; i < dot; ++i)
    if (hexValue(static_cast<unsigned char>(text[i])) < 0) return false;
  for (std::size_t i = dot + 1; i < text.size(); ++i)
    if (!isFutureChar(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The inside of "[...]": an IPv6 address with an optional "%25" zone, or an
// IPvFuture literal.
bool validIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) return validIpvFuture(inside);
  std::size_t zone = inside.find('%');
  if (zone == std::string_view::npos) return validIpv6(inside);
  std::string_view zoneId = inside.substr(zone);
  if (zoneId.substr(0, 3) != "%25" || zoneId.size() == 3) return false;
  return validIpv6(inside.substr(0, zone)) && validEscaped(zoneId.substr(3), isZoneChar);
}

bool validHostPort(std::string_view hostPort) {
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    if (!validIpLiteral(hostPort.substr(1, close - 1))) return false;
    std::string_view after = hostPort.substr(close + 1);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    return allDigits(after.substr(1));
  }
  std::size_t colon = hostPort.find(':');
  std::string_view host = hostPort.substr(0, colon);
  if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
  return validEscaped(host, isRegNameChar) && allDigits(port);
}

// One pass over the target for what every form needs to know.
struct TargetScan {
  bool controlByte = false;
  std::size_t query = std::string_view::npos;  // the first '?'
  bool escapeBeforeQuery = false;
};

// Every request's target is scanned: one pass gathers which kinds of byte
// it holds, and only a target with a '?' is looked at again.
TargetScan scanTarget(std::string_view target) {
  std::uint8_t kinds = 0;
  for (char c : target) kinds |= classesOf(static_cast<unsigned char>(c));
  TargetScan scan;
  scan.controlByte = (kinds & kTargetControl) != 0;
  if (!(kinds & kQuestion)) {
    scan.escapeBeforeQuery = (kinds & kPercent) != 0;
    return scan;
  }
  scan.query = target.find('?');
  scan.escapeBeforeQuery = target.substr(0, scan.query).find('%') != std::string_view::npos;
  return scan;
}

// The length of a leading "scheme:" name (without the colon), or 0.
std::size_t schemeLength(std::string_view target) {
  if (target.empty() || !isAlpha(static_cast<unsigned char>(target[0]))) return 0;
  for (std::size_t i = 1; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// The part after the first '?' is the raw query; what comes before it is
// returned.
std::string_view splitQuery(std::string_view text, Url& url) {
  std::size_t mark = text.find('?');
  if (mark == std::string_view::npos) return text;
  url.hasQuery = true;
  url.rawQuery = text.substr(mark + 1);
  return text.substr(0, mark);
}

// The path is kept as sent; it is decoded only when asked for, so its
// escapes are checked here.
bool setPath(std::string_view rawPath, Url& url) {
  url.rawPath = rawPath;
  return rawPath.find('%') == std::string_view::npos || validEscaped(rawPath, isAnyChar);
}

// RFC 3986 authority: [userinfo "@"] host [":" port].
bool validAuthority(std::string_view authority, bool allowUserinfo, std::size_t* hostAt) {
  std::size_t at = authority.find('@');
  std::size_t hostStart = 0;
  if (at != std::string_view::npos) {
    if (!allowUserinfo || !validEscaped(authority.substr(0, at), isUserinfoChar)) return false;
    hostStart = at + 1;
  }
  if (!validHostPort(authority.substr(hostStart))) return false;
  if (hostAt != nullptr) *hostAt = hostStart;
  return true;
}

TargetParse absoluteForm(std::string_view target, std::size_t colon, Url& url) {
  TargetParse result;
  url.scheme = target.substr(0, colon);
  std::string_view rest = splitQuery(target.substr(colon + 1), url);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!validAuthority(authority, true, &result.authorityHost)) return result;
    url.authority = authority;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.empty() && rest.front() != '/') {
    // A rootless (opaque) path names no path of this server.
    result.ok = validEscaped(rest, isAnyChar);
    return result;
  }
  result.ok = setPath(rest, url);
  return result;
}

}  // namespace

TargetParse parseTarget(std::string_view method, std::string_view target, Url& url) {
  TargetParse result;
  TargetScan scan = scanTarget(target);
  if (scan.controlByte) return result;
  bool startsWithSlash = !target.empty() && target.front() == '/';
  if (method == "CONNECT" && !startsWithSlash) {
    if (!validAuthority(target, false, &result.authorityHost)) return result;
    url.authority = target;
    result.ok = true;
    return result;
  }
  if (target.empty()) return result;
  if (target == "*") {
    url.rawPath = target;
    result.ok = true;
    return result;
  }
  if (startsWithSlash) {
    // The common case, an origin-form path: taken apart from the scan alone.
    std::string_view path = target.substr(0, scan.query);
    if (scan.query != std::string_view::npos) {
      url.hasQuery = true;
      url.rawQuery = target.substr(scan.query + 1);
    }
    url.rawPath = path;
    // Built whole at the return: a flag written into a local result and
    // read back with its neighbour costs a stalled load on every request.
    return TargetParse{!scan.escapeBeforeQuery || validEscaped(path, isAnyChar), 0};
  }
  std::size_t colon = schemeLength(target);
  if (colon == 0) return result;
  return absoluteForm(target, colon, url);
}

}  // namespace vantrel
