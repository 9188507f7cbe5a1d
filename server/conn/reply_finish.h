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
// output is flushed. Both are inline: they only hand records from one call
// to the next.
struct ReplyOnOutput {
  ReplyHead head;
  bool sent;
  bool bare = false;  // the bare head, which leaves nothing for the decision to weigh
};

// The head of `plan` and the body passes on the output, then one try to send
// them, unless the reply waits to go out with the next one.
ReplyOnOutput outputReply(const HeadPlan& plan, ReplyWriter& writer, const BodyState& body, Connection& connection);
// The same for a reply that earns the bare head; true when it is sent.
bool outputBareReply(ReplyWriter& writer, Connection& connection);

inline ReplyOnOutput putReplyOnOutput(ReplyWriter& writer, const BodyReader& body, Connection& connection) {
  if (!writer.statusSet()) writer.setStatus(200);
  BodyState state = body.state();
  if (earnsBareHead(writer, state)) return ReplyOnOutput{ReplyHead{}, outputBareReply(writer, connection), true};
  return outputReply(planReplyHead(writer, state), writer, state, connection);
}

inline Fate replyFate(const ReplyOnOutput& reply, ReplyWriter& writer, const BodyReader& body,
                      const Connection& connection) {
  bool writeFailed = connection.writeError() != 0;
  // A request that earned the bare head has no body and no interim reply
  // owed, and asked for no close: only a failed write ends the connection.
  if (reply.bare) return writeFailed ? Fate::PlainClose : Fate::Reuse;
  writer.cancelContinue();
  return reuseOrClose(reply.head, writer, body.state(), writeFailed);
}

}  // namespace vantrel
