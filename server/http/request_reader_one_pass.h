#pragma once
// The one-pass speed of head reading, internal to the room. Almost every
// head a probe sends is plain: a token method, a target and "HTTP/" digit
// "." digit, then field lines of a token name, a colon and clean value
// bytes, each ended by CR LF, with at most a plain Host and a single-word
// Connection among the fields head reading acts on. Such a head, whole in
// the buffer, is read here at a fraction of the cost of the line by line
// speed. This speed takes no decision and refuses nothing: it says "mine",
// having filled the request line and the same facts the line by line speed
// would gather, or "not mine". The head's decisions are then taken once, by
// the reader, for either speed.
#include <cstddef>
#include <string_view>

#include "server/http/field_facts.h"
#include "server/request.h"

namespace vantrel {

// What the one-pass speed found besides the record's request line and the
// facts.
struct OnePassHead {
  std::size_t size = 0;           // through the head's empty line; 0: not mine
  std::size_t authorityHost = 0;  // where the host begins in the URL's authority
};

// `request` is freshly reset and `facts` as constructed. Mine: the
// request's line and `facts` are filled, the facts' host a view into
// `bytes`. Not mine: `request` is reset again, and `facts` hold nothing of
// use.
OnePassHead readHeadInOnePass(std::string_view bytes, Request& request, SectionFacts& facts);

// "HTTP/" digit "." digit, the only versions a request line may name.
bool parseVersion(std::string_view text, int& major, int& minor);

}  // namespace vantrel
