#pragma once
// Assembling the reply head from the reply record. The steps before the
// unread-body decision and the steps after it are separate, because that
// decision may have to read the socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

class ReplyWriter;

// The lines the server adds after the handler's own.
struct AddedLines {
  std::int64_t contentLength = -1;
  std::string_view connection;  // "", "keep-alive" or "close"
  bool chunked = false;
  bool dropHandlerConnection = false;
};

std::string_view reasonPhrase(int status);

// Automatic length, the HTTP/1.0 keep-alive line, the close rules and the
// unsent-100-continue rule. `passLength` is the length of the run of body
// bytes that goes out with the head.
void planReplyHead(ReplyWriter& writer, std::size_t passLength, bool bodyEndSeen, AddedLines& added);

// Whether the unread request body must be dealt with before the reply, and
// how: Discard runs the discard read now; TooLarge gives up on the body.
enum class UnreadBody { Nothing, Discard, TooLarge };
UnreadBody unreadBodyBeforeReply(const ReplyWriter& writer, bool hasBody, std::int64_t remaining);
void markRequestTooLarge(ReplyWriter& writer, AddedLines& added);

// Body delimitation, the closing line, and the output itself.
void finishReplyHead(ReplyWriter& writer, AddedLines& added, std::string_view date, std::string& out);

}  // namespace vantrel
