#pragma once
// Assembling the reply head: pure functions of the request, the reply record
// and the state of the request body, in the order of the framing rules. They
// return the head bytes and whether the connection closes after the reply;
// they change neither record.
//
// The unread-body step may have to read the socket before the head can be
// finished, so the assembly comes in two calls: planReplyHead (automatic
// length to the unread-body step) says whether the discard read must run
// first; the caller runs it and hands the body state it left to
// writeReplyHead (the unread-body step's outcome, Date to output). The
// decision for the connection, once the reply is out and the body dealt
// with, is reuseOrClose.
//
// The steps, in the order they run (the code names them so):
//   1 automatic length        4 unsent 100-continue        7 body delimitation
//   2 HTTP/1.0 keep-alive     5 unread body before reply   8 closing line
//   3 the handler's close     6 Date                       9 output
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

class ReplyWriter;

// The discard read throws away an unread body of up to this many bytes and
// gives up on a longer one.
inline constexpr std::int64_t kDiscardLimit = 262144;

std::string_view reasonPhrase(int status);

// The request body as the body reader keeps it.
struct BodyState {
  bool present = false;        // announced by a length above 0, or chunked
  bool endSeen = true;         // read to its end
  std::int64_t remaining = 0;  // bytes of a Content-Length body still to come; -1 when chunked
  bool abandoned = false;      // the discard read gave up on it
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
};

// Automatic length, HTTP/1.0 keep-alive, the handler's close, the unsent
// 100-continue and the unread-body step, as far as the records decide them.
// The head goes out with the first run of body bytes that the reply buffer
// passes on: during the handler when one was passed then, else in the finish
// step, after the handler has finished.
HeadPlan planReplyHead(const ReplyWriter& writer, const BodyState& body);

// What the head leaves for the body and the connection.
struct ReplyHead {
  bool chunked = false;
  bool closeAfterReply = false;
  bool bodyLimitHit = false;
};

// The rest of the unread-body step (`body` as the discard read left it, if
// it ran), Date, body delimitation, the closing line, and the output: the
// head is appended to `out`.
ReplyHead writeReplyHead(HeadPlan plan, const ReplyWriter& writer, const BodyState& body, std::string_view date,
                         std::string& out);

// How the connection goes on once the reply is on the wire and the discard
// read has run (`body` as it left it).
enum class Fate { Reuse, PlainClose, LingeringClose };
Fate reuseOrClose(const ReplyHead& head, const ReplyWriter& writer, const BodyState& body, bool writeFailed);

}  // namespace vantrel
