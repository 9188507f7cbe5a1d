#pragma once
// The reply's I/O half, run by the connection task once the handler has
// returned: the reply that http plans and assembles (http/reply_head.h) is
// put on the output with room made for it once, and sent at once or left
// to share a write with the next reply. No byte of the reply is made here.
#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"

namespace vantrel {

// The plan of the reply to the handler's record: status 200 when the
// handler set none, then the bare head or the steps.
inline HeadPlan planFinish(ReplyWriter& writer, const BodyReader& body) {
  if (!writer.statusSet()) writer.setStatus(200);
  return planReply(writer, body.state());
}

// The reply of `plan` on the output (the body as the read before the reply,
// if one ran, left it), and one try to send it: `sent` is false when the
// rest has to be flushed.
struct ReplyOnOutput {
  ReplyHead head;
  bool sent;
};
ReplyOnOutput putReplyOnOutput(const HeadPlan& plan, ReplyWriter& writer, const BodyReader& body,
                               Connection& connection);

}  // namespace vantrel
