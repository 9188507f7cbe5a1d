#include "server/http/reply_head.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/http_date.h"
#include "server/http/tokens.h"

namespace vantrel {

namespace {

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// The reason phrases of the status lines, known when compiling so that the
// longest can bound the head text below.
constexpr std::string_view reasonText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "status code";
  }
}

constexpr std::size_t kLongestReason = [] {
  std::size_t longest = 0;
  for (int status = 0; status < 1000; ++status) longest = std::max(longest, reasonText(status).size());
  return longest;
}();

constexpr std::size_t textLength(std::string_view text) { return text.size(); }

// An int has at most 11 characters, a length at most 20.
constexpr std::size_t kLongestStatusLine = textLength("HTTP/1.1 ") + 11 + 1 + kLongestReason + 2;
constexpr std::size_t kLongestDateLine = textLength("Date: \r\n") + kHttpDateLength;
// Only one Connection line is ever added.
constexpr std::size_t kLongestFramingLines = textLength("Content-Length: \r\n") + 20 +
                                             textLength("Connection: keep-alive\r\n") +
                                             textLength("Transfer-Encoding: chunked\r\n") + 2;

// The head outside the handler's lines is put together in a buffer on the
// stack and reaches the output in one append. Each put returns where the
// next piece goes, so that the position stays in a register and a piece of
// known length is a few stores, where an append per piece would check and
// grow the output each time.
constexpr std::size_t kHeadTextCapacity = kLongestStatusLine + kLongestDateLine + kLongestFramingLines;

template <std::size_t N>
char* put(char* at, const char (&literal)[N]) {
  std::memcpy(at, literal, N - 1);
  return at + N - 1;
}

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* putNumber(char* at, std::int64_t n) { return std::to_chars(at, at + 20, n).ptr; }

void appendText(std::string& out, const char* text, const char* end) {
  out.append(text, static_cast<std::size_t>(end - text));
}

char* putStatusLine(char* at, bool http11, int status) {
  at = http11 ? put(at, "HTTP/1.1 ") : put(at, "HTTP/1.0 ");
  at = putNumber(at, status);
  at = put(at, " ");
  at = put(at, reasonText(status));
  return put(at, "\r\n");
}

// The Date line, for a Date text of the usual length.
char* putDateLine(char* at, std::string_view date) {
  at = put(at, "Date: ");
  std::memcpy(at, date.data(), kHttpDateLength);
  return put(at + kHttpDateLength, "\r\n");
}

// Handler entries in ascending byte order of their names; values of one name
// keep their order. Handlers here set a handful of entries at most.
void appendHandlerLines(std::string& out, const HeaderMap& header, bool dropConnection) {
  constexpr std::size_t kInline = 16;
  const HeaderField* inlineOrder[kInline];
  std::vector<const HeaderField*> spill;
  const HeaderField** order = inlineOrder;
  if (header.size() > kInline) {
    spill.resize(header.size());
    order = spill.data();
  }
  std::size_t n = 0;
  for (const HeaderField& field : header) {
    if (dropConnection && field.name == "Connection") continue;
    order[n++] = &field;
  }
  // Insertion sort: stable, and no temporary buffer for a handful of entries.
  for (std::size_t i = 1; i < n; ++i) {
    const HeaderField* field = order[i];
    std::size_t j = i;
    for (; j > 0 && field->name < order[j - 1]->name; --j) order[j] = order[j - 1];
    order[j] = field;
  }
  for (std::size_t i = 0; i < n; ++i) appendLine(out, order[i]->name, order[i]->value);
}

bool isHeadRequest(const ReplyWriter& writer) { return std::string_view(writer.request().method) == "HEAD"; }

// 1. Automatic length: a head written after the handler has finished
// declares the length of all it wrote. A HEAD request whose handler wrote
// nothing gets no length.
void automaticLength(const ReplyWriter& writer, HeadPlan& plan) {
  bool afterHandler = writer.passes().empty();
  std::size_t pass = writer.body().size();
  // Any Content-Length entry stops this, while set status declares a length
  // only from an entry whose value is a number.
  if (!afterHandler || writer.header().has("Content-Length")) return;
  if (pass == 0 && isHeadRequest(writer)) return;
  plan.declaredLength = static_cast<std::int64_t>(pass);
  plan.lengthLine = true;
}

// 2. HTTP/1.0 keep-alive, for a reply whose end the peer can tell.
void http10KeepAlive(const ReplyWriter& writer, HeadPlan& plan) {
  if (writer.keepAliveRequested() && (plan.declaredLength >= 0 || isHeadRequest(writer))) {
    // Any Connection entry of the handler, whatever its value, stands in for the line.
    if (plan.handlerConnection == nullptr) plan.connectionLine = ConnectionLine::KeepAlive;
  } else if (!writer.request().atLeast11() || writer.closeRequested()) {
    plan.closeAfterReply = true;
  }
}

// 3. The handler's own close.
void handlerClose(HeadPlan& plan) {
  const std::string* connection = plan.handlerConnection;
  // Byte for byte here, where the closing line (step 8) matches a word.
  if (connection && *connection == "close") plan.closeAfterReply = true;
}

// 4. An interim 100 reply that was owed and never sent: the peer may still
// be holding the body back.
void unsentContinue(const ReplyWriter& writer, const BodyState& body, HeadPlan& plan) {
  if (writer.continueExpected() && !body.endSeen) plan.closeAfterReply = true;
}

// 5. Unread request body, before the reply: a small one is read and thrown
// away first, a large one marks the request too large.
void unreadBodyBeforeReply(const ReplyWriter& writer, const BodyState& body, HeadPlan& plan) {
  if (writer.request().contentLength == 0 || !body.present || plan.closeAfterReply) return;
  // Below the limit here (a chunked body counts as -1), while the discard
  // read itself still takes a body of exactly the limit, after the reply.
  if (body.remaining < kDiscardLimit) {
    plan.discardFirst = true;
    return;
  }
  plan.closeAfterReply = plan.bodyLimitHit = true;
  plan.dropHandlerConnection = true;
  // "close" whatever the version, unlike the closing line (step 8).
  plan.connectionLine = ConnectionLine::Close;
}

// 7. Body delimitation: a declared length, chunks, or the end of the
// connection. A HEAD reply has no body to delimit.
void bodyDelimitation(const ReplyWriter& writer, HeadPlan& plan) {
  if (plan.declaredLength >= 0 || isHeadRequest(writer)) return;
  if (writer.request().atLeast11()) plan.chunked = true;
  else plan.closeAfterReply = true;
}

// 8. The closing line, for a connection that closes after the reply.
void closingLine(const ReplyWriter& writer, HeadPlan& plan) {
  const std::string* connection = plan.handlerConnection;
  // A word match here, where the handler's close (step 3) needs the exact value.
  if (!plan.closeAfterReply || (connection && wordMatch(*connection, "close"))) return;
  plan.dropHandlerConnection = true;
  // A 1.0 reply says nothing more, and keeps a line of step 2 or 5 as it is.
  if (writer.request().atLeast11()) plan.connectionLine = ConnectionLine::Close;
}

// The added lines after Date, in their fixed order, and the empty line.
char* putFramingLines(char* at, const HeadPlan& plan) {
  if (plan.lengthLine && plan.declaredLength == 0) {
    at = put(at, "Content-Length: 0\r\n");
  } else if (plan.lengthLine) {
    at = put(at, "Content-Length: ");
    at = put(putNumber(at, plan.declaredLength), "\r\n");
  }
  if (plan.connectionLine == ConnectionLine::KeepAlive) at = put(at, "Connection: keep-alive\r\n");
  if (plan.connectionLine == ConnectionLine::Close) at = put(at, "Connection: close\r\n");
  if (plan.chunked) at = put(at, "Transfer-Encoding: chunked\r\n");
  return put(at, "\r\n");
}

// 6 and 9. Output: the status line, the handler's lines, then the added
// lines in the fixed order Date, Content-Length, Connection, Transfer-Encoding.
void appendHead(const ReplyWriter& writer, const HeadPlan& plan, std::string_view date, std::string& out) {
  char text[kHeadTextCapacity];
  char* at = putStatusLine(text, writer.request().atLeast11(), writer.status());
  if (!writer.header().empty()) {
    appendText(out, text, at);
    at = text;
    appendHandlerLines(out, writer.header(), plan.dropHandlerConnection);
  }
  if (date.size() == kHttpDateLength) {
    at = putDateLine(at, date);
  } else {
    // A Date text of another length (the loop's clock gives none) goes out as it is.
    appendText(out, text, at);
    at = text;
    appendLine(out, "Date", date);
  }
  at = putFramingLines(at, plan);
  appendText(out, text, at);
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
  if (bytes.empty() || isHeadRequest(writer)) return;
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

HeadPlan planReplyHead(const ReplyWriter& writer, const BodyState& body) {
  HeadPlan plan;
  plan.declaredLength = writer.declaredLength();
  plan.closeAfterReply = writer.closeAfterReply();
  plan.bodyLimitHit = writer.bodyLimitHit();
  plan.handlerConnection = writer.header().first("Connection");
  automaticLength(writer, plan);
  http10KeepAlive(writer, plan);
  handlerClose(plan);
  unsentContinue(writer, body, plan);
  unreadBodyBeforeReply(writer, body, plan);
  return plan;
}

ReplyHead writeReplyHead(HeadPlan plan, const ReplyWriter& writer, const BodyState& body, std::string_view date,
                         std::string& out) {
  // 5, its outcome: a body that the discard read gave up on closes the connection.
  if (plan.discardFirst && body.abandoned) plan.closeAfterReply = true;
  bodyDelimitation(writer, plan);
  closingLine(writer, plan);
  appendHead(writer, plan, date, out);
  return ReplyHead{plan.chunked, plan.closeAfterReply, plan.bodyLimitHit};
}

ReplyHead assembleStepsReply(const HeadPlan& plan, const ReplyWriter& writer, const BodyState& body, DateCache& date,
                             std::string& out) {
  ReplyHead head = writeReplyHead(plan, writer, body, date.now(), out);
  if (!writer.body().empty()) appendBody(out, writer, head.chunked);
  if (head.chunked) out.append("0\r\n\r\n");
  return head;
}

ReplyHead assembleStepsReply(const ReplyWriter& writer, const BodyState& body, DateCache& date, std::string& out) {
  return assembleStepsReply(planReplyHead(writer, body), writer, body, date, out);
}

std::size_t putBareHead(char* out, int status, std::string_view date) {
  char* at = putStatusLine(out, true, status);
  at = putDateLine(at, date);
  at = put(at, "Content-Length: 0\r\n\r\n");
  return static_cast<std::size_t>(at - out);
}

static_assert(kLongestStatusLine + kLongestDateLine + textLength("Content-Length: 0\r\n\r\n") <= kBareHeadCapacity);

void BareHeadText::make(int status, std::string_view date, std::time_t second) {
  length_ = putBareHead(text_, status, date);
  status_ = status;
  second_ = second;
}

}  // namespace vantrel
