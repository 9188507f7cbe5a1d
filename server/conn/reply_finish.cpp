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

}  // namespace

ReplyOnOutput putReplyOnOutput(const HeadPlan& plan, ReplyWriter& writer, const BodyReader& body,
                               Connection& connection) {
  std::string& out = connection.output();
  if (!plan.bare) reserveFor(writer, out);
  ReplyHead head = assembleReply(plan, writer, body.state(), loopTexts(), out);
  writer.dropLargeText();
  // A reply that closes, or one with a request body still to deal with,
  // goes out now.
  return ReplyOnOutput{head, sentOrBatched(connection, !head.closeAfterReply && !body.hasBody())};
}

}  // namespace vantrel
