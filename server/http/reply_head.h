#pragma once
// Assembling the reply: pure functions of the request, the reply record and
// the state of the request body, in the order of the framing rules. They
// give the reply bytes and whether the connection closes after the reply;
// they change neither record.
//
// One reply takes three calls, because the unread-body step may have to
// read the socket before the head can be finished: planReply chooses the
// bare head or runs the steps up to the unread-body step and says whether
// the discard read must run first; the caller runs it and hands the body
// state it left to assembleReply, which appends the whole reply (head, body
// passes with their chunk framing, the last chunk). Once the reply is out
// and the body dealt with, reuseOrClose makes the one decision for the
// connection.
//
// A reply that needs none of the steps gets the bare head (earnsBareHead),
// a text kept per second and status.
//
// The steps, in the order they run (the code names them so):
//   1 automatic length        4 unsent 100-continue        7 body delimitation
//   2 HTTP/1.0 keep-alive     5 unread body before reply   8 closing line
//   3 the handler's close     6 Date                       9 output
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "server/http/http_date.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {

// The discard read throws away an unread body of up to this many bytes and
// gives up on a longer one.
inline constexpr std::int64_t kDiscardLimit = 262144;

// The request body as the body reader keeps it.
struct BodyState {
  bool present = false;        // announced by a length above 0, or chunked
  bool endSeen = true;         // read to its end
  std::int64_t remaining = 0;  // bytes of a Content-Length body still to come; -1 when chunked
  bool abandoned = false;      // the discard read gave up on it
};

// The bare reply: the status line, Date, "Content-Length: 0" and nothing
// more. The steps give it to a reply with no handler entry and no body, to
// a 1.1 request other than HEAD that has no body (so no interim reply is
// owed) and asks for no close. Its head then depends on nothing but the
// status and the Date text, so it needs none of the steps run, and it
// leaves the connection open.
// Flattened: every reply asks, and the tests it calls are a few loads each.
[[gnu::flatten]] inline bool earnsBareHead(const ReplyWriter& writer, const BodyState& body) {
  const Request& request = writer.request();
  return writer.header().empty() && writer.body().empty() && !body.present && !writer.closeAfterReply() &&
         !writer.closeRequested() && request.atLeast11() && !request.methodIs("HEAD");
}

inline constexpr std::size_t kBareHeadCapacity = 128;

// Puts the bare head for `status` and a Date text of kHttpDateLength at
// `out` (kBareHeadCapacity bytes); returns its length.
std::size_t putBareHead(char* out, int status, std::string_view date);

// The bare head of the current second for the status asked for last, made
// again only when either changes: a reply with the status most replies share
// finds its head made, to be copied or sent from here.
class BareHeadText {
 public:
  // Valid until the next call.
  std::string_view head(int status, DateCache& date) {
    // The clock is read once; the Date text is asked for only to make the head.
    std::time_t second = date.clockSecond();
    if (second != second_ || status != status_) make(status, date.textOf(second), second);
    return {text_, length_};
  }

 private:
  void make(int status, std::string_view date, std::time_t second);

  std::time_t second_ = std::numeric_limits<std::time_t>::min();
  int status_ = -1;  // no status: the first call makes the text
  std::size_t length_ = 0;
  char text_[kBareHeadCapacity] = {};
};

// The texts a loop's replies share: one Date text and one bare head, made
// again at most once a second (the bare head also when the status changes).
struct ReplyTexts {
  DateCache date;
  BareHeadText bare;
};


// The Connection line the server adds.
enum class ConnectionLine : unsigned char { None, KeepAlive, Close };

// What the steps decide; the plan grows step by step into the head.
struct HeadPlan {
  // The handler's first Connection value, looked up once for the steps that
  // read it; nullptr when it set none. Valid while the writer's header is.
  const std::string* handlerConnection = nullptr;
  std::int64_t declaredLength = -1;  // from the handler's Content-Length, or automatic
  bool lengthLine = false;           // a Content-Length line of the declared length is added
  ConnectionLine connectionLine = ConnectionLine::None;
  bool dropHandlerConnection = false;  // the handler's Connection entry is left out
  bool closeAfterReply = false;
  bool bodyLimitHit = false;
  bool discardFirst = false;  // the discard read runs before the head is written
  bool chunked = false;
  bool bare = false;  // the bare head, and none of the steps
};

// Automatic length, HTTP/1.0 keep-alive, the handler's close, the unsent
// 100-continue and the unread-body step, as far as the records decide them.
// The head goes out with the first run of body bytes that the reply buffer
// passes on: during the handler when one was passed then, else in the finish
// step, after the handler has finished.
HeadPlan planReplyHead(const ReplyWriter& writer, const BodyState& body);

// The bare head when the reply earns it, else steps 1 to 5. Inline, as is
// assembleReply: every reply asks, and a bare one then costs a test and one
// copy (bench/micro_reply.cpp, assembleHealthReply).
inline HeadPlan planReply(const ReplyWriter& writer, const BodyState& body) {
  if (!earnsBareHead(writer, body)) return planReplyHead(writer, body);
  HeadPlan plan;
  plan.bare = true;
  return plan;
}

// What the head leaves for the body and the connection.
struct ReplyHead {
  bool chunked = false;
  bool closeAfterReply = false;
  bool bodyLimitHit = false;
  bool bare = false;
};

// The rest of the unread-body step (`body` as the discard read left it, if
// it ran), Date, body delimitation, the closing line, and the output: the
// head is appended to `out`.
ReplyHead writeReplyHead(HeadPlan plan, const ReplyWriter& writer, const BodyState& body, std::string_view date,
                         std::string& out);

// The whole reply of `plan` appended to `out`: the bare head, or the steps'
// head (`body` as the discard read left it, if it ran) and the body passes,
// chunked when the head says so, with the last chunk. A HEAD reply has no
// body bytes.
ReplyHead assembleStepsReply(const HeadPlan& plan, const ReplyWriter& writer, const BodyState& body, DateCache& date,
                             std::string& out);
// Both steps' calls at once, the plan in between (no discard read first).
ReplyHead assembleStepsReply(const ReplyWriter& writer, const BodyState& body, DateCache& date, std::string& out);

// The whole of a bare reply: its text (valid until the next reply), and
// what it leaves for the connection.
inline std::string_view bareReplyText(const ReplyWriter& writer, ReplyTexts& texts) {
  return texts.bare.head(writer.status(), texts.date);
}
inline ReplyHead bareReplyHead() {
  ReplyHead head;
  head.bare = true;
  return head;
}

inline ReplyHead assembleReply(const HeadPlan& plan, const ReplyWriter& writer, const BodyState& body, ReplyTexts& texts,
                               std::string& out) {
  if (!plan.bare) return assembleStepsReply(plan, writer, body, texts.date, out);
  out.append(bareReplyText(writer, texts));
  return bareReplyHead();
}

// The same two calls at once for a reply whose body needs no discard read
// first (no body, or one left for after the reply): the whole reply on
// `out`.
inline ReplyHead assembleReply(const ReplyWriter& writer, const BodyState& body, ReplyTexts& texts, std::string& out) {
  if (!earnsBareHead(writer, body)) return assembleStepsReply(writer, body, texts.date, out);
  out.append(bareReplyText(writer, texts));
  return bareReplyHead();
}

// How the connection goes on once the reply is on the wire and the discard
// read has run (`body` as it left it). `continueOwed`: an interim 100 reply
// was still owed once the reply was out, and can no longer be sent.
enum class Fate { Reuse, PlainClose, LingeringClose };
inline Fate reuseOrClose(const ReplyHead& head, const ReplyWriter& writer, const BodyState& body, bool continueOwed,
                         bool writeFailed) {
  // The bare head is earned only where no request body, no close and no
  // interim reply weigh on the connection: only the write is left to ask.
  if (head.bare) return writeFailed ? Fate::PlainClose : Fate::Reuse;
  // A body that the close-wanted rule left unread must never be taken for
  // the next request, even when the reply said keep-alive.
  bool bodyLeftUnread = body.present && !body.endSeen && !body.abandoned;
  bool close = head.closeAfterReply || writer.closeAfterReply() || continueOwed || writeFailed || body.abandoned ||
               bodyLeftUnread;
  if (!close) return Fate::Reuse;
  // A socket that has failed a write is closed at once: nothing more can
  // reach the peer, so there is nothing to linger for.
  if (writeFailed) return Fate::PlainClose;
  if (head.bodyLimitHit || body.abandoned) return Fate::LingeringClose;
  return Fate::PlainClose;
}

}  // namespace vantrel
