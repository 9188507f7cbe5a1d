#include "server/conn/reply_finish.h"

#include <charconv>

#include "server/http/http_date.h"
#include "server/http/reply_head.h"
#include "server/request.h"

namespace vantrel {

namespace {

// Beyond the handler's header text and the body: the status line, the added
// lines with their names, the line ends and a chunk's framing.
constexpr std::size_t kHeadRoom = 256;

// One Date text and one bare head per loop thread: a connection never
// leaves its loop, so the texts need no lock and are made again at most once
// a second per loop (the bare head also when the status changes).
struct LoopReplyTexts {
  DateCache date;
  BareHeadText bare;
};

LoopReplyTexts& loopTexts() {
  thread_local LoopReplyTexts texts;
  return texts;
}

DateCache& loopDate() { return loopTexts().date; }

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

void appendChunk(std::string& out, std::string_view bytes) {
  char hex[20];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, bytes.size(), 16);
  out.append(hex, end);
  out.append("\r\n");
  out.append(bytes);
  out.append("\r\n");
}

void appendBodyPass(std::string& out, const ReplyWriter& writer, bool chunked, std::string_view bytes) {
  if (bytes.empty() || writer.request().methodIs("HEAD")) return;
  if (chunked) appendChunk(out, bytes);
  else out.append(bytes);
}

// The body passes after the head, as the reply buffer passed them on.
void appendBody(std::string& out, const ReplyWriter& writer, bool chunked) {
  std::string_view bytes = writer.body();
  for (std::size_t length : writer.passes()) {
    appendBodyPass(out, writer, chunked, bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  appendBodyPass(out, writer, chunked, bytes);
}

}  // namespace

ReplyOnOutput outputReply(const HeadPlan& plan, ReplyWriter& writer, const BodyState& body,
                          Connection& connection) {
  std::string& out = connection.output();
  // A large reply is given room once, exactly, rather than grown by doubling.
  std::size_t room = out.size() + writer.header().textBytes() + 4 * writer.header().size() + writer.body().size() +
                     kHeadRoom;
  if (room > out.capacity()) out.reserve(room);
  ReplyHead head = writeReplyHead(plan, writer, body, loopDate().now(), out);

  if (!writer.body().empty()) appendBody(out, writer, head.chunked);
  if (head.chunked) out.append("0\r\n\r\n");
  writer.dropLargeText();

  return ReplyOnOutput{head, sentOrBatched(connection, !head.closeAfterReply && !body.present)};
}

bool outputBareReply(ReplyWriter& writer, Connection& connection) {
  LoopReplyTexts& texts = loopTexts();
  connection.output().append(texts.bare.head(writer.status(), texts.date));
  writer.dropLargeText();
  return sentOrBatched(connection, true);
}

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection) {
  if (!writer.statusSet()) writer.setStatus(200);

  HeadPlan plan = planReplyHead(writer, body.state());
  // Clients that send the whole request before reading the reply would
  // stall if the reply went out with a small body still unread.
  if (plan.discardFirst) co_await body.discard();
  ReplyOnOutput reply = outputReply(plan, writer, body.state(), connection);
  if (!reply.sent) co_await connection.flush();
  // Before the discard read, so that the interim reply can no longer go out.
  writer.cancelContinue();
  if (connection.writeError() == 0 && body.hasBody()) co_await body.discard();
  co_return reuseOrClose(reply.head, writer, body.state(), connection.writeError() != 0);
}

}  // namespace vantrel
