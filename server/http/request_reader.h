#pragma once
// Head reading: an incremental parser for one request head. It does no I/O:
// the connection task reads the socket, charges the head budget and offers
// the buffered bytes here; the parser answers "need more", a request, or the
// protocol error the head earns.
//
// Errors in this room: there are no system errors, only verdicts on bytes
// (HeadOutcome, the chunked reader's status, the reply record's flags).
#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/header_section.h"
#include "server/request.h"

namespace vantrel {

enum class HeadOutcome {
  NeedMore,             // no verdict yet: offer more bytes (or call finish())
  Done,                 // the head is complete and accepted; the request is filled
  SilentEnd,            // the stream ended before the first byte of a head
  TooLarge,             // 431 (the 501st field line)
  BadRequest,           // the fixed 400
  NotImplemented,       // 501, unsupported transfer coding
  VersionNotSupported,  // reasoned 505 "unsupported protocol version"
  MissingHost,          // reasoned 400 "missing required Host header"
  MalformedHost,        // reasoned 400 "malformed Host header"
  InvalidHeaderName,    // reasoned 400 "invalid header name"
};

struct HeadResult {
  HeadOutcome outcome;
  std::size_t consumed;  // bytes of the offered run that the parser has taken
};

// One reader serves every head of a connection: its scratch strings keep
// their capacity from one head to the next.
class HeadReader {
 public:
  // Begins a new head, filling `request` (which is reset first).
  void start(Request& request);

  // Offers the unconsumed bytes of the read buffer. Complete lines are parsed
  // in place; a trailing partial line is copied into the parser's own scratch
  // space and counted as consumed, so the caller may drop every consumed byte
  // and refill. On Done, `consumed` ends right after the head's empty line and
  // the bytes after it (body, pipelined requests) are left to the caller.
  HeadResult feed(std::string_view bytes);

  // The stream ended, or the head budget ran out, before the head was
  // complete: a partial line received so far counts as a whole line, then the
  // missing rest is a failure (or a silent end when nothing arrived at all).
  HeadResult finish();

 private:
  enum class Phase { RequestLine, Headers, Over };

  HeadOutcome processLine(std::string_view line);
  HeadOutcome requestLine(std::string_view line);
  HeadOutcome headerLine(std::string_view line);
  HeadOutcome completeHead();
  HeadOutcome frameBody();
  HeadOutcome recordTrailerNames();
  HeadResult conclude(HeadOutcome outcome, std::size_t consumed);

  Request* request_ = nullptr;
  Phase phase_ = Phase::Over;
  HeadOutcome verdict_ = HeadOutcome::NeedMore;
  bool receivedAny_ = false;
  bool atLineStart_ = true;
  std::size_t authorityHost_ = 0;  // where the host begins in the target's authority
  std::string partial_;            // a line that the offered bytes did not complete
  std::string scratch_;            // a merged Content-Length, a trailer name
  HeaderSection section_;
};

// The exact bytes of the protocol error reply for an error outcome.
std::string_view protocolErrorReply(HeadOutcome outcome);

// Errors that a spent head budget turns into the 431 reply.
bool budgetTurnsInto431(HeadOutcome outcome);

}  // namespace vantrel
