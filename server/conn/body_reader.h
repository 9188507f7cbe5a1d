#pragma once
// Reading a request body as its head framed it: a Content-Length count or
// the chunked coding, from the read buffer first and then the socket. The
// service never hands body bytes to a handler; it only throws them away, so
// reads here report how much was read and how the body stands.
#include <cstdint>

#include "server/http/chunked_reader.h"
#include "server/http/reply_head.h"
#include "server/conn/connection.h"
#include "server/request.h"
#include "server/runtime/task.h"

namespace vantrel {

class ReplyWriter;

class BodyReader {
 public:
  // Every request starts one. Most have no body: then the one flag is all
  // that is set, and the rest is never read (every read below asks it first).
  void reset(Connection& connection, Request& request, ReplyWriter& writer, HeaderMap& trailer) {
    hasBody_ = request.chunked || request.contentLength > 0;
    if (hasBody_) begin(connection, request, writer, trailer);
  }

  bool hasBody() const { return hasBody_; }
  // Bytes of a Content-Length body still to come; -1 for a chunked body.
  std::int64_t remaining() const { return !hasBody_ ? 0 : chunked_ ? -1 : remaining_; }
  // What the reply head assembly needs to know of the body; the defaults
  // stand for no body.
  BodyState state() const {
    if (!hasBody_) return BodyState{};
    return BodyState{true, endSeen_, remaining(), abandoned_};
  }

  enum class Status { More, End, Failed };
  struct Result {
    std::int64_t bytes;
    Status status;
  };
  // Reads and drops up to `limit` body bytes. The first read sends the
  // interim 100 reply when one is owed.
  Async<Result> skip(std::int64_t limit);

  // Throws the unread rest away, within the discard limits; runs once.
  Async<Done> discard();

 private:
  void begin(Connection& connection, Request& request, ReplyWriter& writer, HeaderMap& trailer) {
    connection_ = &connection;
    request_ = &request;
    writer_ = &writer;
    chunked_ = request.chunked;
    remaining_ = request.contentLength > 0 ? request.contentLength : 0;
    endSeen_ = false;
    closed_ = false;
    abandoned_ = false;
    discarded_ = false;
    // Only a chunked body is decoded; resetting the decoder clears the trailer.
    if (chunked_) decoder_.reset(&trailer);
  }
  Async<Result> skipCounted(std::int64_t limit);
  Async<Result> skipChunked(std::int64_t limit);

  Connection* connection_ = nullptr;
  Request* request_ = nullptr;
  ReplyWriter* writer_ = nullptr;
  ChunkedReader decoder_;
  std::int64_t remaining_ = 0;
  bool hasBody_ = false;
  bool chunked_ = false;
  bool endSeen_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  bool discarded_ = false;
};

}  // namespace vantrel
