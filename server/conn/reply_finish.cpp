#include "server/conn/reply_finish.h"

#include <charconv>

#include "server/http/http_date.h"
#include "server/http/reply_head.h"
#include "server/request.h"

namespace vantrel {

namespace {

// One Date text per loop thread: a connection never leaves its loop, so the
// cache needs no lock and is rebuilt at most once a second per loop.
DateCache& loopDate() {
  thread_local DateCache date;
  return date;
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
  if (bytes.empty() || writer.request().method == "HEAD") return;
  if (chunked) appendChunk(out, bytes);
  else out.append(bytes);
}

// Head assembly up to the unread-body step; says whether the unread body must
// be read and thrown away before the head can be finished.
bool planHead(ReplyWriter& writer, BodyReader& body, std::size_t passLength, AddedLines& added) {
  planReplyHead(writer, passLength, body.endSeen(), added);
  switch (unreadBodyBeforeReply(writer, body.hasBody(), body.remaining())) {
    case UnreadBody::Nothing:
      return false;
    case UnreadBody::Discard:
      return true;
    case UnreadBody::TooLarge:
      markRequestTooLarge(writer, added);
      return false;
  }
  return false;
}

// Writes the reply head, running the discard read first when the unread-body
// step asks for it: clients that send the whole request before reading the
// reply would stall if the reply went out with the body still unread.
Async<Done> writeReplyHeadAfterDiscard(ReplyWriter& writer, BodyReader& body, Connection& connection,
                                       AddedLines& added) {
  co_await body.discard();
  if (body.abandoned()) writer.setCloseAfterReply();
  finishReplyHead(writer, added, loopDate().now(), connection.output());
  co_return Done{};
}

}  // namespace

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection) {
  std::string& out = connection.output();
  std::string_view bytes = writer.body();
  const auto& passes = writer.passes();
  AddedLines added;

  // A reply whose body left the reply buffer while the handler ran got its
  // head at that moment, before the handler had finished.
  bool finishedBeforeHead = passes.empty();
  if (finishedBeforeHead) {
    writer.setHandlerFinished();
    if (!writer.statusSet()) writer.setStatus(200);
  }
  if (planHead(writer, body, finishedBeforeHead ? bytes.size() : passes.front(), added))
    co_await writeReplyHeadAfterDiscard(writer, body, connection, added);
  else
    finishReplyHead(writer, added, loopDate().now(), out);
  writer.setHandlerFinished();
  for (std::size_t length : passes) {
    appendBodyPass(out, writer, added.chunked, bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  appendBodyPass(out, writer, added.chunked, bytes);
  if (added.chunked) out.append("0\r\n\r\n");

  // Replies to requests that are already waiting complete in the read
  // buffer go out together; anything that reads or closes flushes first.
  bool batchWithNext = !writer.closeAfterReply() && !body.hasBody() && connection.hasPipelinedHead() &&
                       out.size() < 16384;
  if (!batchWithNext && !connection.flushNow()) co_await connection.flush();
  writer.cancelContinue();

  bool closeWantedLeftBody = false;
  if (connection.writeError() == 0 && body.hasBody()) {
    co_await body.discard();
    // A body that the close-wanted rule left unread must never be taken for
    // the next request, even when the reply said keep-alive.
    closeWantedLeftBody = body.hasBody() && !body.endSeen() && !body.abandoned();
  }

  bool reuse = !writer.closeAfterReply() && connection.writeError() == 0 && !body.abandoned() &&
               !closeWantedLeftBody;
  if (reuse) co_return Fate::Reuse;
  // A socket that has failed a write is closed at once: nothing more can
  // reach the peer, so there is nothing to linger for.
  if (connection.writeError() != 0) co_return Fate::PlainClose;
  if (writer.bodyLimitHit() || body.abandoned()) co_return Fate::LingeringClose;
  co_return Fate::PlainClose;
}

}  // namespace vantrel
