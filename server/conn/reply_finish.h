#pragma once
// The finish step: run by the connection task once the handler has returned.
// It completes the reply, puts it on the wire, deals with the unread request
// body, and says how the connection goes on. What the reply says and the
// decision are the pure assembly of http/reply_head.h; this is its I/O half.
#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"
#include "server/runtime/task.h"

namespace vantrel {

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection);

// The same step without a wait, for a request that has no body: the reply
// on the output and sent as far as the socket takes it (`sent` is false when
// the rest has to be flushed). replyFate() then gives the decision, once the
// output is flushed.
struct ReplyOnOutput {
  ReplyHead head;
  bool sent;
};
ReplyOnOutput putReplyOnOutput(ReplyWriter& writer, const BodyReader& body, Connection& connection);
Fate replyFate(const ReplyOnOutput& reply, ReplyWriter& writer, const BodyReader& body,
               const Connection& connection);

}  // namespace vantrel
