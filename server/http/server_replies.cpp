/*
 * Chooses ready-made bytes for protocol errors and fills in a ReplyWriter for the 417 and OPTIONS
 * "*" replies. The error replies are complete messages joined from literals at compile time, so
 * the view handed back points at static storage and stays valid. The other two set only headers
 * and a status.
 */
#include "server/http/server_replies.h"

namespace vantrel {

namespace {

// No Content-Length is given: the body ends where the connection does, so it must be closed after
// these bytes. The argument has to be a string literal, as adjacent literals are joined.
#define VANTREL_ERROR_HEAD(status) \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// With "400 Bad Request" and "malformed Host header", both the status line and the body read "400
// Bad Request: malformed Host header".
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

}  // namespace

std::string_view protocolErrorReply(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::TooLarge: return kTooLarge;
    case HeadOutcome::BadRequest: return kBadRequest;
    case HeadOutcome::NotImplemented: return kNotImplemented;
    case HeadOutcome::VersionNotSupported: return kVersionNotSupported;
    case HeadOutcome::MissingHost: return kMissingHost;
    case HeadOutcome::MalformedHost: return kMalformedHost;
    case HeadOutcome::InvalidHeaderName: return kInvalidHeaderName;
    // These outcomes earn no reply and fall through to the empty view.
    case HeadOutcome::NeedMore:
    case HeadOutcome::Done:
    case HeadOutcome::SilentEnd:
      break;
  }
  return {};
}

void expectationFailedReply(ReplyWriter& writer) {
  writer.header().set("Connection", "close");
  writer.setStatus(417);
}

void optionsStarReply(ReplyWriter& writer, bool bodyTooLarge) {
  writer.header().set("Content-Length", "0");
  if (bodyTooLarge) writer.requestTooLarge();
  writer.setStatus(200);
}

}  // namespace vantrel
