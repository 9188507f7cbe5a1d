#pragma once
// Head reading: an incremental parser for one request head. It does no I/O:
// the connection task reads the socket, charges the head budget and offers
// the buffered bytes here; the parser answers "need more", a request, or the
// protocol error the head earns.
//
// Errors in this room: there are no system errors, only verdicts on bytes
// (HeadOutcome, the chunked reader's status, the reply record's flags).
#include <cstddef>
#include <cstdint>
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

// One reader serves every head of a connection. It keeps no copy of the
// bytes it is offered: lines are checked as they stream past, and of the
// head only the request line's parts and the facts of the header section
// stay, so a head costs a small fixed size plus its target.
class HeadReader {
 public:
  // Begins a new head, filling `request` (which is reset first).
  void start(Request& request);

  // Offers the unconsumed bytes of the read buffer. Every byte offered is
  // taken (counted as consumed) until the head has a verdict, so the caller
  // may drop every consumed byte and refill. On Done, `consumed` ends right
  // after the head's empty line and the bytes after it (body, pipelined
  // requests) are left to the caller.
  HeadResult feed(std::string_view bytes);

  // The stream ended, or the head budget ran out, before the head was
  // complete: a partial line received so far counts as a whole line, then the
  // missing rest is a failure (or a silent end when nothing arrived at all).
  HeadResult finish();

  // Which speed read the last head: the one-pass speed takes a plain head
  // that came whole in its first offer, the line by line speed every other.
  enum class Speed : std::uint8_t { OnePass, LineByLine };
  Speed speed() const { return speed_; }
  // Whether the head took only the common half of the decisions (a head of
  // version 1 read in one pass); false until it is decided.
  bool commonDecisions() const { return commonDecisions_; }

 private:
  enum class Phase : std::uint8_t { RequestLine, Headers, Over };
  enum class Part : std::uint8_t { Method, Target, Version };
  static constexpr std::size_t kVersionKeep = 10;

  // The line by line speed: feed() for every offer that the one-pass speed
  // does not take. A call of its own, so that a head read in one pass does
  // not pay for setting up this loop.
  [[gnu::noinline]] HeadResult feedLines(std::string_view bytes);
  void linePiece(std::string_view bytes);
  HeadOutcome lineDone();
  HeadOutcome wholeLine(std::string_view line);
  void requestPiece(std::string_view bytes);
  bool wholeRequestLine(std::string_view line);
  HeadOutcome requestLineDone();
  HeadOutcome headerLineDone();
  HeadOutcome sectionDone();
  // Inline in both speeds' callers: the decisions are one text, taken for
  // every head, and a call would cost more than the common head's checks.
  // The rarer checks are a call of their own, out of the common way.
  [[gnu::always_inline]] inline HeadOutcome decideHead(const SectionFacts& facts);
  [[gnu::always_inline]] inline bool lacksHost(const SectionFacts& facts) const;
  [[gnu::noinline]] HeadOutcome checkEveryRule(const SectionFacts& facts);
  HeadOutcome frameBody(const SectionFacts& facts);
  HeadResult conclude(HeadOutcome outcome, std::size_t consumed) {
    phase_ = Phase::Over;
    verdict_ = outcome;
    return HeadResult{outcome, consumed};
  }

  Request* request_ = nullptr;

  // What start() sets back, side by side so that it takes a few wide stores.
  Phase phase_ = Phase::Over;
  bool receivedAny_ = false;
  bool atLineStart_ = true;
  bool pendingCR_ = false;  // the last byte offered was a CR that may end its line
  Speed speed_ = Speed::LineByLine;
  bool commonDecisions_ = false;
  // The request line in progress.
  Part part_ = Part::Method;
  bool lineBad_ = false;
  std::size_t methodLength_ = 0;
  std::size_t versionLength_ = 0;
  std::size_t authorityHost_ = 0;  // where the host begins in the target's authority

  HeadOutcome verdict_ = HeadOutcome::NeedMore;  // read only once phase_ is Over
  char version_[kVersionKeep] = {};
  FieldFacts facts_;
  HeaderSection section_;
};

// Inline: every request begins with it.
inline void HeadReader::start(Request& request) {
  request_ = &request;
  request.reset();
  phase_ = Phase::RequestLine;
  receivedAny_ = false;
  atLineStart_ = true;
  pendingCR_ = false;
  speed_ = Speed::LineByLine;
  commonDecisions_ = false;
  part_ = Part::Method;
  lineBad_ = false;
  methodLength_ = 0;
  versionLength_ = 0;
  authorityHost_ = 0;
}

// Errors that a spent head budget turns into the 431 reply.
bool budgetTurnsInto431(HeadOutcome outcome);

}  // namespace vantrel
