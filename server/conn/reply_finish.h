#pragma once
// The finish step: run by the connection task once the handler has returned.
// It puts the reply http assembles (http/reply_head.h) on the wire, deals
// with the unread request body, and hands back http's decision on the
// connection. This is the I/O half: reserving, sending or batching, the
// discard read; no byte of the reply is made here.
#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"
#include "server/runtime/task.h"

namespace vantrel {

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection);

// The first half of the same step, for a request that has no body: the reply
// on the output and sent as far as the socket takes it (`sent` is false when
// the rest has to be flushed). replyFate() then gives the decision, once the
// output is flushed; it is inline, as it only hands records from one call to
// the next.
struct ReplyOnOutput {
  ReplyHead head;
  bool sent;
};
ReplyOnOutput putReplyOnOutput(ReplyWriter& writer, const BodyReader& body, Connection& connection);

inline Fate replyFate(const ReplyOnOutput& reply, ReplyWriter& writer, const BodyReader& body,
                      const Connection& connection) {
  bool continueOwed = writer.takeContinue();
  return reuseOrClose(reply.head, writer, body.state(), continueOwed, connection.writeError() != 0);
}

}  // namespace vantrel
