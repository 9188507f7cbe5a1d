#include "server/conn/reply_finish.h"

#include "server/http/http_date.h"
#include "server/http/reply_head.h"
#include "server/request.h"

namespace vantrel {

namespace {

// Beyond the handler's header text and the body: the status line, the added
// lines with their names, the line ends and a chunk's framing.
constexpr std::size_t kHeadRoom = 256;

// One set of reply texts per loop thread: a connection never leaves its
// loop, so the texts need no lock.
ReplyTexts& loopTexts() {
  thread_local ReplyTexts texts;
  return texts;
}

// Output held back for the next reply stays below this: a batch of small
// replies in one send() saves system calls, but a batch past a few pages
// saves no more and only holds memory while the peer's requests last.
constexpr std::size_t kBatchBytes = 16384;

// Replies to requests that are already waiting in the read buffer go out
// together; anything that reads or closes flushes first.
bool sentOrBatched(Connection& connection, bool mayWait) {
  bool batchWithNext = mayWait && connection.output().size() < kBatchBytes && connection.nextRequestBuffered();
  return batchWithNext || connection.flushNow();
}

// Gives a large reply room once, exactly, rather than grown by doubling.
void reserveFor(const ReplyWriter& writer, std::string& out) {
  std::size_t room = out.size() + writer.header().textBytes() + 4 * writer.header().size() + writer.body().size() +
                     kHeadRoom;
  if (room > out.capacity()) out.reserve(room);
}

// The reply is on the output: one try to send it, unless it waits to go out
// with the next one.
inline ReplyOnOutput sendOrBatch(ReplyHead head, ReplyWriter& writer, bool bodyPresent, Connection& connection) {
  writer.dropLargeText();
  return ReplyOnOutput{head, sentOrBatched(connection, !head.closeAfterReply && !bodyPresent)};
}

}  // namespace

ReplyOnOutput putReplyOnOutput(ReplyWriter& writer, const BodyReader& body, Connection& connection) {
  if (!writer.statusSet()) writer.setStatus(200);
  BodyState state = body.state();
  std::string& out = connection.output();
  if (!writer.header().empty() || !writer.body().empty()) reserveFor(writer, out);
  return sendOrBatch(assembleReply(writer, state, loopTexts(), out), writer, state.present, connection);
}

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection) {
  if (!writer.statusSet()) writer.setStatus(200);

  HeadPlan plan = planReply(writer, body.state());
  // Clients that send the whole request before reading the reply would
  // stall if the reply went out with a small body still unread.
  if (plan.discardFirst) co_await body.discard();
  std::string& out = connection.output();
  if (!plan.bare) reserveFor(writer, out);
  ReplyOnOutput reply =
      sendOrBatch(assembleReply(plan, writer, body.state(), loopTexts(), out), writer, body.hasBody(), connection);
  if (!reply.sent) co_await connection.flush();
  // Taken before the discard read, so that the interim reply can no longer go out.
  bool continueOwed = writer.takeContinue();
  if (connection.writeError() == 0 && body.hasBody()) co_await body.discard();
  co_return reuseOrClose(reply.head, writer, body.state(), continueOwed, connection.writeError() != 0);
}

}  // namespace vantrel
