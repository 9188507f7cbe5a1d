#pragma once
// The request-target of a request line taken apart into a URL: origin form,
// "*", absolute form, and the authority form of CONNECT (RFC 3986 syntax).
#include <cstddef>
#include <string_view>

#include "server/request.h"

namespace vantrel {

struct TargetParse {
  bool ok = false;
  // Where the host begins in `url.authority`, past any userinfo.
  std::size_t authorityHost = 0;
};

// Fills `url` with views into `target`, which must outlive it. A target
// with a control byte, a malformed percent-escape or an authority that is not
// host[:port] is refused.
TargetParse parseTarget(std::string_view method, std::string_view target, Url& url);

}  // namespace vantrel
