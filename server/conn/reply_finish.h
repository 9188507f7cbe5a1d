#pragma once
// The reply's I/O half, run by the connection task once the handler has
// returned: the reply that http plans and assembles (http/reply_head.h) is
// put on the output with room made for it once, and sent at once or left
// to share a write with the next reply. No byte of the reply is made here.
#include <cstddef>
#include <string>

#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"

namespace vantrel {

// The plan of the reply to the handler's record: status 200 when the
// handler set none, then the bare head or the steps.
inline HeadPlan planFinish(ReplyWriter& writer, const BodyState& body) {
  if (!writer.statusSet()) writer.setStatus(200);
  return planReply(writer, body);
}

// One set of reply texts per loop thread: a connection never leaves its
// loop, so the texts need no lock.
inline ReplyTexts& loopTexts() {
  thread_local ReplyTexts texts;
  return texts;
}

// Gives a large reply room once, exactly, rather than grown by doubling.
void reserveFor(const ReplyWriter& writer, std::string& out);

// Output held back for the next reply stays below this: a batch of small
// replies in one send() saves system calls, but a batch past a few pages
// saves no more and only holds memory while the peer's requests last.
inline constexpr std::size_t kBatchBytes = 16384;

// Replies to requests that are already waiting in the read buffer go out
// together; anything that reads or closes flushes first. `mayWait`: the
// reply neither closes nor has a request body to deal with.
inline bool batchesWithNext(Connection& connection, bool mayWait) {
  return mayWait && connection.output().size() < kBatchBytes && connection.nextRequestBuffered();
}

struct ReplyOnOutput {
  ReplyHead head;
  bool sent;  // nothing is left to send
};
// The reply of `plan` (`body` as the read before the reply, if one ran,
// left it) and one try to send it: `sent` is false when the rest has to be
// flushed. Inline, as are the plan and the bare head: every reply takes
// this way. A bare reply with nothing queued before it that shares no
// write goes to the socket from its kept text, uncopied; every other reply
// is appended to the output and then sent, unless it waits to share a
// write with the next one.
[[gnu::always_inline]] inline ReplyOnOutput putReplyOnOutput(const HeadPlan& plan, ReplyWriter& writer,
                                                             const BodyState& body, Connection& connection) {
  std::string& out = connection.output();
  // A bare reply neither closes nor has a request body (earnsBareHead):
  // whether it shares a write with the next is known before it is made.
  bool batch = plan.bare && batchesWithNext(connection, true);
  // A bare reply's writer holds no text to give back: it has no entry and
  // no body, and an earlier reply's large body went once that reply was on
  // the output.
  if (plan.bare && !batch && out.empty())
    return ReplyOnOutput{bareReplyHead(), connection.sendNow(bareReplyText(writer, loopTexts()))};
  if (!plan.bare) reserveFor(writer, out);
  ReplyHead head = assembleReply(plan, writer, body, loopTexts(), out);
  writer.dropLargeText();
  if (!plan.bare) batch = batchesWithNext(connection, !head.closeAfterReply && !body.present);
  return ReplyOnOutput{head, batch || connection.flushNow()};
}

}  // namespace vantrel
