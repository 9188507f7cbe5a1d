#include "server/http/request_reader.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <algorithm>

#include "server/http/byte_classes.h"
#include "server/http/request_reader_one_pass.h"
#include "server/http/request_target.h"
#include "server/http/tokens.h"

namespace vantrel {

namespace {

// End would come out as NeedMore here, so wholeLine and headerLineDone test for it before they
// call this.
HeadOutcome fromVerdict(HeaderSection::Verdict verdict) {
  switch (verdict) {
    case HeaderSection::Verdict::Bad: return HeadOutcome::BadRequest;
    case HeaderSection::Verdict::TooMany: return HeadOutcome::TooLarge;
    default: return HeadOutcome::NeedMore;
  }
}

}  // namespace

HeadResult HeadReader::feed(std::string_view bytes) {
  if (phase_ == Phase::Over) return HeadResult{verdict_, 0};
  // The first offer of a head may hold all of it: the one-pass speed reads
  // it if it is plain, and the head is decided as any other.
  if (!receivedAny_ && !bytes.empty()) {
    SectionFacts facts;
    if (OnePassHead head = readHeadInOnePass(bytes, *request_, facts); head.size != 0) {
      receivedAny_ = true;
      speed_ = Speed::OnePass;
      authorityHost_ = head.authorityHost;
      return conclude(decideHead(facts), head.size);
    }
  }
  return feedLines(bytes);
}

HeadResult HeadReader::feedLines(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    receivedAny_ = true;
    bool lineBegunHere = atLineStart_;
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
    // A CR held back from the last offer belongs to the line unless an LF
    // follows it at once.
    bool crBelongs = std::exchange(pendingCR_, false) && lf != from;
    if (crBelongs) linePiece("\r");
    if (lf == nullptr) {
      std::string_view rest(from, available);
      pendingCR_ = rest.back() == '\r';
      if (pendingCR_) rest.remove_suffix(1);
      linePiece(rest);
      return HeadResult{HeadOutcome::NeedMore, bytes.size()};
    }
    auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
    std::string_view line(from, length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos += length + 1;
    atLineStart_ = true;
    HeadOutcome outcome = lineBegunHere ? wholeLine(line) : (linePiece(line), lineDone());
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
    if (std::exchange(pendingCR_, false)) linePiece("\r");
    HeadOutcome outcome = lineDone();
    if (outcome != HeadOutcome::NeedMore) return conclude(outcome, 0);
  }
  if (phase_ == Phase::Headers && section_.endOfInput() == HeaderSection::Verdict::TooMany)
    return conclude(HeadOutcome::TooLarge, 0);
  // Even a head whose lines were all accepted fails here, because the empty line that completes it
  // never came.
  return conclude(HeadOutcome::BadRequest, 0);
}

// The piece can be empty, as when an offer holds nothing but a CR that is held back.
void HeadReader::linePiece(std::string_view bytes) {
  if (phase_ == Phase::RequestLine) requestPiece(bytes);
  else section_.piece(bytes);
}

HeadOutcome HeadReader::lineDone() {
  return phase_ == Phase::RequestLine ? requestLineDone() : headerLineDone();
}

// A line that arrived in one offer: the same verdict as piece by piece, in
// fewer steps.
HeadOutcome HeadReader::wholeLine(std::string_view line) {
  if (phase_ == Phase::RequestLine) {
    if (!wholeRequestLine(line)) requestPiece(line);
    return requestLineDone();
  }
  HeaderSection::Verdict verdict = section_.lineEnd(line);
  if (verdict == HeaderSection::Verdict::End) return sectionDone();
  return fromVerdict(verdict);
}

// The request line is split at its first space and the first space after
// that; only the target is assembled, the method and version are checked as
// they pass and kept when short.
void HeadReader::requestPiece(std::string_view bytes) {
  Request& request = *request_;
  while (!bytes.empty()) {
    if (part_ == Part::Version) {
      std::size_t keep = std::min(bytes.size(), kVersionKeep - std::min(versionLength_, kVersionKeep));
      std::memcpy(version_ + std::min(versionLength_, kVersionKeep), bytes.data(), keep);
      versionLength_ += bytes.size();
      return;
    }
    std::size_t space = bytes.find(' ');
    std::string_view run = bytes.substr(0, space);
    if (part_ == Part::Method) {
      if (!allOf(run, kToken)) lineBad_ = true;
      if (request.method.size() < Request::kMethodKeep)
        request.method.append(run.substr(0, Request::kMethodKeep - request.method.size()));
      methodLength_ += run.size();
    } else {
      request.target.append(run);
    }
    if (space == std::string_view::npos) return;
    part_ = part_ == Part::Method ? Part::Target : Part::Version;
    bytes.remove_prefix(space + 1);
  }
}

// A request line of a token method, one space, a target and one space: its
// parts are cut out at once. False, with nothing taken, for any other line.
bool HeadReader::wholeRequestLine(std::string_view line) {
  std::size_t methodEnd = runLength(line, kToken);
  if (methodEnd == 0 || methodEnd == line.size() || line[methodEnd] != ' ') return false;
  std::size_t targetEnd = line.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) return false;
  Request& request = *request_;
  request.method.assign(line.substr(0, std::min(methodEnd, Request::kMethodKeep)));
  methodLength_ = methodEnd;
  request.target.assign(line.substr(methodEnd + 1, targetEnd - methodEnd - 1));
  std::string_view version = line.substr(targetEnd + 1);
  versionLength_ = version.size();
  std::memcpy(version_, version.data(), std::min(version.size(), kVersionKeep));
  part_ = Part::Version;
  return true;
}

HeadOutcome HeadReader::requestLineDone() {
  Request& request = *request_;
  // Without two spaces the line never reaches Part::Version; a line that starts with a space has a
  // methodLength_ of 0.
  if (part_ != Part::Version || lineBad_ || methodLength_ == 0) return HeadOutcome::BadRequest;
  std::string_view version(version_, std::min(versionLength_, kVersionKeep));
  if (versionLength_ != version.size() || !parseVersion(version, request.major, request.minor))
    return HeadOutcome::BadRequest;
  // A method cut short is longer than any the server acts on, CONNECT too.
  TargetParse parsed = parseTarget(request.method, request.target, request.url);
  if (!parsed.ok) return HeadOutcome::BadRequest;

  authorityHost_ = parsed.authorityHost;
  phase_ = Phase::Headers;
  // Only a head read line by line gathers facts: they start clean here.
  facts_.reset();
  section_.start(&facts_);
  return HeadOutcome::NeedMore;
}

HeadOutcome HeadReader::headerLineDone() {
  HeaderSection::Verdict verdict = section_.lineEnd();
  if (verdict == HeaderSection::Verdict::End) return sectionDone();
  return fromVerdict(verdict);
}

HeadOutcome HeadReader::sectionDone() {
  return decideHead(facts_.section(section_.fieldLines(), section_.nameWithSpace()));
}

// The decisions on a whole head, whichever speed read it. Their first half
// is the common head: of version 1, with none of the facts that only the
// rarer checks act on, it can only lack its Host. Any other head takes every
// check. Then the record's facts, for both.
HeadOutcome HeadReader::decideHead(const SectionFacts& facts) {
  Request& request = *request_;
  commonDecisions_ = !facts.mayHoldRare && request.major == 1;
  if (commonDecisions_) {
    assert(facts.hosts <= 1 && !facts.hostInvalid && facts.codings == 0 && facts.lengths == 0 &&
           !facts.nameWithSpace);
    if (lacksHost(facts)) return HeadOutcome::MissingHost;
  } else if (HeadOutcome refusal = checkEveryRule(facts); refusal != HeadOutcome::NeedMore) {
    return refusal;
  }

  // The record was reset when the head began, and appending to an empty
  // string takes fewer steps than assigning it.
  if (request.url.authority.size() > authorityHost_)
    request.host.append(request.url.authority.substr(authorityHost_));
  else if (facts.hosts == 1 && !facts.hostTooLong)
    request.host.append(facts.host);

  bool oneZero = request.major == 1 && request.minor == 0;
  request.closeWanted = request.barePreface || facts.connectionClose ||
                        (oneZero && !facts.connectionKeepAlive);
  request.connectionKeepAliveWord = facts.firstConnectionKeepAliveWord;
  request.connectionCloseWord = facts.firstConnectionCloseWord;
  if (facts.expectGiven)
    request.expect = facts.expectContinue ? Request::Expect::Continue : Request::Expect::Other;
  return HeadOutcome::Done;
}

// A head that must name its Host (of version 1.1 or later, but CONNECT and
// the bare preface) names none. The count is tested first: most heads name
// one.
bool HeadReader::lacksHost(const SectionFacts& facts) const {
  const Request& request = *request_;
  return facts.hosts == 0 && request.atLeast11() && !request.methodIs("CONNECT") && !request.barePreface;
}

// Every check, in the order that decides which failure is reported when
// several apply. NeedMore: the head passed them all.
HeadOutcome HeadReader::checkEveryRule(const SectionFacts& facts) {
  Request& request = *request_;
  std::size_t hosts = facts.hosts;
  if (hosts > 1) return HeadOutcome::BadRequest;

  HeadOutcome framing = frameBody(facts);
  if (framing != HeadOutcome::NeedMore) return framing;

  // The HTTP/2 preface: the one head of another major version that is read.
  bool preface = request.major == 2 && request.minor == 0 && request.methodIs("PRI") && request.targetIs("*");
  if (request.major != 1 && !preface) return HeadOutcome::VersionNotSupported;

  request.barePreface = preface && facts.fieldLines == 0;
  if (lacksHost(facts)) return HeadOutcome::MissingHost;
  if (hosts == 1 && facts.hostInvalid) return HeadOutcome::MalformedHost;
  if (facts.nameWithSpace) return HeadOutcome::InvalidHeaderName;
  if (request.barePreface) request.contentLength = -1;
  return HeadOutcome::NeedMore;
}

HeadOutcome HeadReader::frameBody(const SectionFacts& facts) {
  Request& request = *request_;

  // Version 0.0 is framed as 1.1 (and refused at the version check).
  bool framedAs11 = request.atLeast11() || (request.major == 0 && request.minor == 0);
  if (std::size_t codings = facts.codings; codings > 0) {
    if (!framedAs11) {
      request.ambiguousFraming = true;
    } else {
      if (codings > 1 || !facts.firstCodingChunked) return HeadOutcome::NotImplemented;
      request.chunked = true;
    }
  }

  std::int64_t length = 0;
  if (facts.lengths > 0) {
    if (facts.lengthsDisagree) return HeadOutcome::BadRequest;
    length = facts.length;
  }

  if (!request.chunked) {
    request.contentLength = length;
    return HeadOutcome::NeedMore;
  }
  // Both framings on one request: the chunked coding wins, but the
  // connection is not trusted with another request.
  if (facts.lengths > 0) request.ambiguousFraming = true;
  request.contentLength = -1;
  if (facts.trailerGiven && facts.forbiddenTrailer) return HeadOutcome::BadRequest;
  return HeadOutcome::NeedMore;
}

// The other reasoned errors keep their own reply even when the budget is spent.
bool budgetTurnsInto431(HeadOutcome outcome) {
  return outcome == HeadOutcome::BadRequest || outcome == HeadOutcome::NotImplemented;
}

}  // namespace vantrel
