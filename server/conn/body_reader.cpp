#include "server/conn/body_reader.h"

#include "server/http/server_replies.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {

Async<BodyReader::Result> BodyReader::skip(std::int64_t limit) {
  if (!hasBody_) co_return Result{0, Status::End};
  if (closed_) co_return Result{0, Status::Failed};
  if (endSeen_) co_return Result{0, Status::End};
  if (writer_->takeContinue()) {
    connection_->output().append(kContinueReply);
    if (!co_await connection_->flush()) co_return Result{0, Status::Failed};
  }
  Result result = chunked_ ? co_await skipChunked(limit) : co_await skipCounted(limit);
  if (result.status == Status::End) endSeen_ = true;
  if (result.status == Status::Failed) closed_ = true;
  co_return result;
}

// Consumes no more than the body still holds, so bytes after it stay buffered: with limit 100, 30
// remaining and 50 ready, 30 are consumed and 20 are left.
Async<BodyReader::Result> BodyReader::skipCounted(std::int64_t limit) {
  std::int64_t taken = 0;
  while (taken < limit && remaining_ > 0) {
    std::string_view ready = connection_->buffered();
    if (ready.empty()) {
      long n = co_await connection_->fill();
      if (n <= 0) co_return Result{taken, Status::Failed};
      continue;
    }
    std::int64_t want = std::min(limit - taken, remaining_);
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(want, static_cast<std::int64_t>(ready.size())));
    connection_->consume(n);
    taken += static_cast<std::int64_t>(n);
    remaining_ -= static_cast<std::int64_t>(n);
  }
  co_return Result{taken, remaining_ == 0 ? Status::End : Status::More};
}

Async<BodyReader::Result> BodyReader::skipChunked(std::int64_t limit) {
  std::int64_t taken = 0;
  bool eof = false;
  while (taken < limit) {
    std::string_view ready = connection_->buffered();
    ChunkedReader::Step step = decoder_.step(ready, eof, Connection::kReadBufferSize);
    switch (step.kind) {
      case ChunkedReader::Kind::Done:
        connection_->consume(step.consumed);
        co_return Result{taken, Status::End};
      case ChunkedReader::Kind::Error:
        co_return Result{taken, Status::Failed};
      case ChunkedReader::Kind::Data:
        // A step delivers at most one buffer's worth, so the limit is
        // overshot by less than that; the connection closes in that case.
        connection_->consume(step.consumed);
        taken += static_cast<std::int64_t>(step.dataLength);
        break;
      case ChunkedReader::Kind::NeedMore: {
        connection_->consume(step.consumed);
        if (eof) co_return Result{taken, Status::Failed};
        long n = co_await connection_->fill();
        // End of stream is not yet a failure: the decoder gets one more step with eof set, and
        // fails the read only if it still needs more.
        if (n == 0) eof = true;
        else if (n < 0) co_return Result{taken, Status::Failed};
        break;
      }
    }
  }
  co_return Result{taken, Status::More};
}

Async<Done> BodyReader::discard() {
  if (discarded_ || !hasBody_) co_return Done{};
  discarded_ = true;
  if (!endSeen_ && !closed_) {
    if (request_->closeWanted && !chunked_) {
      // The connection is closing anyway: the rest is never read.
    } else if (!chunked_ && remaining_ > kDiscardLimit) {
      abandoned_ = true;
    } else {
      // The extra byte matters for a chunked body of exactly kDiscardLimit bytes: the loop stops
      // once the limit is reached, so without it the final chunk would go unseen and the body
      // would count as abandoned.
      Result result = co_await skip(kDiscardLimit + 1);
      if (result.status != Status::End) abandoned_ = true;
    }
  } else if (closed_ && !endSeen_) {
    abandoned_ = true;
  }
  // From here on a skip reports Failed, even if the end of the body was seen.
  closed_ = true;
  co_return Done{};
}

}  // namespace vantrel
