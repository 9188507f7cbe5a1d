#pragma once
// The rules that decide what happens to a request around its head: how
// much a head may take from the socket, the stray line breaks a client may
// send after a POST, and where an accepted request goes (the handler, the
// 417 reply, or the general OPTIONS responder). Pure functions of bytes and
// records; the connection task runs them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/request.h"

namespace vantrel {

// What a head may take from the socket: a megabyte of head, and one more
// read buffer's worth, so that the read which brings a head of just under a
// megabyte to its end is not cut short.
inline constexpr std::int64_t kHeadBytesAllowed = 1048576;
inline constexpr std::int64_t kHeadReadSlack = 4096;
inline constexpr std::int64_t kHeadBudget = kHeadBytesAllowed + kHeadReadSlack;

// After a POST, clients may send a stray CR LF after the body: among this
// many bytes at the start of the next head, leading CR and LF are dropped.
inline constexpr std::size_t kLineBreakWindow = 4;

// How many leading bytes of `next` (the buffered start of the next head) to
// drop after a POST. The caller looks only once kLineBreakWindow bytes are
// there, or the stream has ended.
inline std::size_t leadingLineBreaks(std::string_view next) {
  next = next.substr(0, kLineBreakWindow);
  std::size_t count = 0;
  while (count < next.size() && (next[count] == '\r' || next[count] == '\n')) ++count;
  return count;
}

// The general OPTIONS responder reads at most this much of a request body.
inline constexpr std::int64_t kOptionsBodyLimit = 4096;

// Where an accepted request goes.
enum class Dispatch : unsigned char {
  Handler,            // the router's handler
  ExpectationFailed,  // the 417 reply, then a close
  OptionsStar,        // OPTIONS "*": the general OPTIONS responder
};

// Applies the request's Expect value (a 100-continue it asks for becomes
// owed when a 1.1 request has a body) and says where the request goes.
// Inline: every request asks, and most have no Expect and another method.
inline Dispatch dispatchOf(Request& request) {
  if (request.expect == Request::Expect::Other) return Dispatch::ExpectationFailed;
  if (request.expect == Request::Expect::Continue && request.atLeast11() && request.contentLength != 0)
    request.continuePending = true;
  // The target first: it is "*" for hardly any request but OPTIONS.
  if (request.targetIs("*") && request.methodIs("OPTIONS")) return Dispatch::OptionsStar;
  return Dispatch::Handler;
}

// Whether OPTIONS "*" must read its body before replying (a length of 0
// means there is none; a chunked body is read too).
inline bool optionsBodyToRead(const Request& request) { return request.contentLength != 0; }

}  // namespace vantrel
