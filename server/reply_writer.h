#pragma once
// The reply writer that handlers answer through, and the reply record behind it.
//
// Handlers run synchronously: header(), setStatus() and write() never touch the
// socket. write() applies the 2,048-byte reply-buffer rules and records each
// run of bytes that the buffer passes on; the connection task's finish step
// then assembles the reply head and puts head and body on the wire in exactly
// the order those passes imply. The bytes on the wire are the same as if each
// pass had gone out the moment it was made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/header_map.h"
#include "server/request.h"

namespace vantrel {

class ReplyWriter {
 public:
  static constexpr std::size_t kReplyBufferSize = 2048;

  // Starts a fresh reply record for `request`. What the record says of the
  // request itself is read from it when asked for, so a fresh record is a
  // few constant stores; only the continue owed is copied, since the reply
  // settles it (sent by the body reader, or cancelled by a final status).
  void reset(const Request& request) {
    request_ = &request;
    header_.clear();
    status_ = 0;
    statusSet_ = false;
    closeAfterReply_ = false;
    bodyLimitHit_ = false;
    continuePending_ = request.continuePending;
    declaredLength_ = -1;
    // No body written: no pass and nothing buffered either (write() and
    // dropBody() keep the three together).
    if (!body_.empty()) clearBody();
  }

  // --- what handlers use ---
  HeaderMap& header() { return header_; }
  void setStatus(int code) {
    if (statusSet_) return;
    statusSet_ = true;
    status_ = code;
    // Only a handler that set entries can have declared a length.
    if (!header_.empty()) declareLengthFromHeader();
    if (code >= 200) cancelContinue();
  }
  void write(std::string_view bytes);
  // The announced request body is too large to throw away.
  void requestTooLarge();

  // --- the reply record, read by the reply head assembly (http/reply_head.h) ---
  const Request& request() const { return *request_; }
  const HeaderMap& header() const { return header_; }
  int status() const { return status_; }
  bool statusSet() const { return statusSet_; }
  std::int64_t declaredLength() const { return declaredLength_; }
  // A request framed two ways, or the bare preface, is answered but never
  // followed by another.
  bool closeAfterReply() const { return closeAfterReply_ || request_->barePreface || request_->ambiguousFraming; }
  bool bodyLimitHit() const { return bodyLimitHit_; }
  // An HTTP/1.0 request that asked for keep-alive, framed one way only.
  bool keepAliveRequested() const {
    const Request& r = *request_;
    return r.major == 1 && r.minor == 0 && r.connectionKeepAliveWord && !r.ambiguousFraming;
  }
  bool closeRequested() const { return request_->closeWanted || request_->connectionCloseWord; }
  bool continueExpected() const { return request_->continuePending; }

  // Clears continue pending without sending anything; the connection will
  // then not be kept. Returns whether it was set.
  bool cancelContinue() {
    if (!continuePending_) return false;
    continuePending_ = false;
    closeAfterReply_ = true;
    return true;
  }
  // Test-and-clear: by the body reader before it sends the interim reply,
  // and by the finish step once the reply is out.
  bool takeContinue() { return std::exchange(continuePending_, false); }

  // Once the reply is on the connection's output its text is not needed
  // here: a large body or header gives its memory back, so that a reply a
  // slow peer has not read yet is not held twice. Small ones keep their
  // capacity for the next request.
  void dropLargeText() {
    if (body_.capacity() > kReplyBufferSize) dropBody();
    if (!header_.empty() && header_.textBytes() > kReplyBufferSize) header_.clearReleasing(kReplyBufferSize);
  }

  // Every body byte the handler wrote, in order, and the lengths of the runs
  // the reply buffer passed on while the handler ran. Bytes after the last
  // pass are still "in the buffer" and go out in the finish step.
  std::string_view body() const { return body_; }
  const std::vector<std::size_t>& passes() const { return passes_; }
  std::size_t bufferedBytes() const { return buffered_; }

 private:
  void pass(std::size_t length);
  void declareLengthFromHeader();
  void dropBody();
  void clearBody() {
    body_.clear();
    passes_.clear();
    buffered_ = 0;
  }

  const Request* request_ = nullptr;
  HeaderMap header_;
  int status_ = 0;
  bool statusSet_ = false;
  bool closeAfterReply_ = false;  // beyond what the request itself says
  bool bodyLimitHit_ = false;
  bool continuePending_ = false;
  std::int64_t declaredLength_ = -1;
  std::string body_;
  std::vector<std::size_t> passes_;
  std::size_t buffered_ = 0;
};

}  // namespace vantrel
