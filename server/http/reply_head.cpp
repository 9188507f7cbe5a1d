#include "server/http/reply_head.h"

#include <charconv>

#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/tokens.h"

namespace vantrel {

namespace {

constexpr std::int64_t kDiscardLimit = 262144;

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void appendStatusLine(std::string& out, const Request& request, int status) {
  out.append(request.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, status);
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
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

}  // namespace

std::string_view reasonPhrase(int status) {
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

void planReplyHead(ReplyWriter& writer, std::size_t passLength, bool bodyEndSeen, AddedLines& added) {
  const Request& request = writer.request();
  const HeaderMap& header = writer.header();
  bool isHead = request.method == "HEAD";

  if (writer.handlerFinished() && !header.has("Content-Length") && (!isHead || passLength > 0)) {
    writer.setDeclaredLength(static_cast<std::int64_t>(passLength));
    added.contentLength = static_cast<std::int64_t>(passLength);
  }

  if (writer.keepAliveRequested() && (isHead || writer.declaredLength() >= 0)) {
    if (!header.has("Connection")) added.connection = "keep-alive";
  } else if (!request.atLeast11() || writer.closeRequested()) {
    writer.setCloseAfterReply();
  }

  const std::string* connection = header.first("Connection");
  if (connection && *connection == "close") writer.setCloseAfterReply();

  if (writer.continueExpected() && !bodyEndSeen) writer.setCloseAfterReply();
}

UnreadBody unreadBodyBeforeReply(const ReplyWriter& writer, bool hasBody, std::int64_t remaining) {
  if (writer.request().contentLength == 0 || !hasBody || writer.closeAfterReply())
    return UnreadBody::Nothing;
  return remaining < kDiscardLimit ? UnreadBody::Discard : UnreadBody::TooLarge;
}

void markRequestTooLarge(ReplyWriter& writer, AddedLines& added) {
  writer.requestTooLarge();
  added.dropHandlerConnection = true;
  added.connection = "close";
}

void finishReplyHead(ReplyWriter& writer, AddedLines& added, std::string_view date, std::string& out) {
  const Request& request = writer.request();
  const HeaderMap& header = writer.header();

  if (request.method != "HEAD" && writer.declaredLength() < 0) {
    if (!request.atLeast11()) writer.setCloseAfterReply();
    else added.chunked = true;
  }

  const std::string* connection = header.first("Connection");
  if (writer.closeAfterReply() && !(connection && wordMatch(*connection, "close"))) {
    added.dropHandlerConnection = true;
    if (request.atLeast11()) added.connection = "close";
  }

  appendStatusLine(out, request, writer.status());
  appendHandlerLines(out, header, added.dropHandlerConnection);
  appendLine(out, "Date", date);
  if (added.contentLength >= 0) {
    out.append("Content-Length: ");
    appendNumber(out, added.contentLength);
    out.append("\r\n");
  }
  if (!added.connection.empty()) appendLine(out, "Connection", added.connection);
  if (added.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

}  // namespace vantrel
