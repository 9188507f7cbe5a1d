#pragma once
// The common head, read in one pass. Almost every head a probe sends is
// plain: a token method, a target and "HTTP/1.1" or "HTTP/1.0", then field
// lines of a token name, a colon and clean value bytes, each ended by CR LF,
// with at most a plain Host and a single-word Connection among the fields
// head reading acts on. Such a head, whole in the buffer, is read here at a
// fraction of the cost of the line by line reader, with exactly the result
// that reader would give. Any other head, or one not yet whole, is left to
// that reader.
#include <cstddef>
#include <string_view>

#include "server/request.h"

namespace vantrel {

// The length of the head at the start of `bytes`, through its empty line,
// when it is plain and whole; `request` (freshly reset) is then filled as the
// line by line reader fills it for an accepted head. 0 otherwise, and
// `request` is reset again.
std::size_t readPlainHead(std::string_view bytes, Request& request);

}  // namespace vantrel
