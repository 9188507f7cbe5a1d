#include "server/reply_writer.h"

#include <charconv>

namespace vantrel {

void ReplyWriter::declareLengthFromHeader() {
  if (const std::string* length = header_.first("Content-Length")) {
    std::int64_t n = 0;
    const char* end = length->data() + length->size();
    auto [ptr, ec] = std::from_chars(length->data(), end, n);
    if (ec == std::errc() && ptr == end && n >= 0) declaredLength_ = n;
  }
}

void ReplyWriter::write(std::string_view bytes) {
  cancelContinue();
  if (!statusSet_) setStatus(200);
  if (bytes.empty()) return;
  body_.append(bytes);
  // The reply buffer's rules: a write that fits is kept; one that does not is
  // passed on whole when the buffer is empty, else the buffer is topped up and
  // passed on and the rest handled the same way.
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t room = kReplyBufferSize - buffered_;
    if (left <= room) {
      buffered_ += left;
      return;
    }
    if (buffered_ == 0) {
      pass(left);
      return;
    }
    left -= room;
    buffered_ = kReplyBufferSize;
    pass(kReplyBufferSize);
  }
}

void ReplyWriter::pass(std::size_t length) {
  passes_.push_back(length);
  buffered_ = 0;
}

void ReplyWriter::dropBody() {
  std::string().swap(body_);
  passes_.clear();
  buffered_ = 0;
}

void ReplyWriter::requestTooLarge() {
  closeAfterReply_ = true;
  bodyLimitHit_ = true;
  if (!statusSet_) header_.set("Connection", "close");
}

}  // namespace vantrel
