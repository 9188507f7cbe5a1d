#pragma once
// The handler contract: a handler gets the reply writer and the request and
// answers before it returns. It sees nothing of sockets or event loops.

namespace vantrel {

class ReplyWriter;
struct Request;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serveHttp(ReplyWriter& writer, const Request& request) = 0;
};

using HandlerFunc = void (*)(ReplyWriter& writer, const Request& request);

}  // namespace vantrel
