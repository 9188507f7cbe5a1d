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

}  // namespace

ReplyOnOutput outputReply(const HeadPlan& plan, ReplyWriter& writer, const BodyState& body,
                          Connection& connection) {
  std::string& out = connection.output();
  if (!plan.bare) {
    // A large reply is given room once, exactly, rather than grown by doubling.
    std::size_t room = out.size() + writer.header().textBytes() + 4 * writer.header().size() +
                       writer.body().size() + kHeadRoom;
    if (room > out.capacity()) out.reserve(room);
  }
  ReplyHead head = assembleReply(plan, writer, body, loopTexts(), out);
  writer.dropLargeText();
  return ReplyOnOutput{head, sentOrBatched(connection, !head.closeAfterReply && !body.present)};
}

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection) {
  if (!writer.statusSet()) writer.setStatus(200);

  HeadPlan plan = planReply(writer, body.state());
  // Clients that send the whole request before reading the reply would
  // stall if the reply went out with a small body still unread.
  if (plan.discardFirst) co_await body.discard();
  ReplyOnOutput reply = outputReply(plan, writer, body.state(), connection);
  if (!reply.sent) co_await connection.flush();
  // Taken before the discard read, so that the interim reply can no longer go out.
  bool continueOwed = writer.takeContinue();
  if (connection.writeError() == 0 && body.hasBody()) co_await body.discard();
  co_return reuseOrClose(reply.head, writer, body.state(), continueOwed, connection.writeError() != 0);
}

}  // namespace vantrel
