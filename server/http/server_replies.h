#pragma once
// The replies the server makes itself rather than a handler: the protocol
// error replies a head earns, the interim 100 Continue, and the reply
// records of a failed expectation and of OPTIONS "*".
#include <string_view>

#include "server/http/request_reader.h"
#include "server/reply_writer.h"

namespace vantrel {

// The exact bytes of the protocol error reply for an error outcome; empty
// for the others.
std::string_view protocolErrorReply(HeadOutcome outcome);

// Sent, at most once, when the handler first reads a body the peer holds
// back for it.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// 417: the request's Expect value asks for what the server cannot do. The
// connection closes after it.
void expectationFailedReply(ReplyWriter& writer);

// The general OPTIONS responder, for the target "*": 200 with an empty body.
// `bodyTooLarge`: the request body ran past what is read of it.
void optionsStarReply(ReplyWriter& writer, bool bodyTooLarge);

}  // namespace vantrel
