#include "server/conn/connection_task.h"

#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <string>

#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/conn/reply_finish.h"
#include "server/runtime/loop_task.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"
#include "server/runtime/memory_return.h"

namespace vantrel {

namespace {

constexpr std::int64_t kHeadBudget = 1048576 + 4096;
constexpr std::int64_t kOptionsBodyLimit = 4096;
// A kept connection reads its next request only once this many bytes of it
// are there; fewer before the end of stream close it silently.
constexpr std::size_t kIdleWaitBytes = 4;
// After a POST, up to this many leading CR and LF bytes are dropped.
constexpr std::size_t kLineBreakWindow = 4;

// Everything one request needs while it is served. Idle connections hold
// none: contexts go back to a per-thread free list, warm and ready for the
// next request without allocating. The list is short, and a context that
// grew for one huge request is freed instead, so a burst does not pin its
// peak memory for good.
struct RequestContext {
  Request request;
  HeadReader reader;
  ReplyWriter writer;
  BodyReader body;
  HeaderMap trailer;
  std::string output;
  RequestContext* nextFree = nullptr;

  bool grewLarge() const {
    constexpr std::size_t kTargetKeep = 4096;
    constexpr std::size_t kOutputKeep = 16384;
    return request.target.capacity() > kTargetKeep || output.capacity() > kOutputKeep ||
           writer.body().size() > ReplyWriter::kReplyBufferSize;
  }
};

thread_local struct ContextPool {
  static constexpr std::size_t kKeepAtMost = 16;
  // Freed contexts lie between live blocks, where the allocator keeps their
  // pages; after this many (or one large one) they are handed back.
  static constexpr std::size_t kFreedBeforeTrim = 256;
  RequestContext* free = nullptr;
  std::size_t count = 0;
  std::size_t freedSinceTrim = 0;
  ~ContextPool() {
    while (free) delete std::exchange(free, free->nextFree);
  }
} contextPool;

RequestContext* takeContext() {
  if (RequestContext* ctx = contextPool.free) {
    contextPool.free = ctx->nextFree;
    --contextPool.count;
    return ctx;
  }
  return new RequestContext();
}

void giveContext(RequestContext* ctx) {
  if (contextPool.count >= ContextPool::kKeepAtMost || ctx->grewLarge()) {
    bool large = ctx->grewLarge();
    delete ctx;
    if (large || ++contextPool.freedSinceTrim == ContextPool::kFreedBeforeTrim) {
      contextPool.freedSinceTrim = 0;
      returnFreePages();
    }
    return;
  }
  ctx->nextFree = contextPool.free;
  contextPool.free = ctx;
  ++contextPool.count;
}

class ConnectionTask final : public LoopTask, public PooledFrame {
 public:
  ConnectionTask(EventLoop& loop, int fd, Handler& handler)
      : connection(loop, fd), handler(handler) {}

  EventLoop& loop() override { return connection.loop(); }

  Connection connection;
  Handler& handler;
  RequestContext* ctx = nullptr;
  bool previousWasPost = false;
  // The first head's budget was set, and charged, while waiting for the
  // connection's first byte.
  bool headBudgetSet = false;

 private:
  void letGo() noexcept override {
    connection.closeNow();
    connection.setOutput(nullptr);
    if (ctx) giveContext(std::exchange(ctx, nullptr));
  }
};

Async<HeadOutcome> skipLeadingLineBreaks(Connection& conn) {
  // After a POST, clients may send a stray CR LF after the body.
  while (conn.buffered().size() < kLineBreakWindow) {
    long n = co_await conn.fill();
    if (n == 0) break;
    if (n < 0) co_return HeadOutcome::SilentEnd;
  }
  std::string_view head = conn.buffered().substr(0, kLineBreakWindow);
  std::size_t skip = 0;
  while (skip < head.size() && (head[skip] == '\r' || head[skip] == '\n')) ++skip;
  conn.consume(skip);
  co_return HeadOutcome::NeedMore;
}

Async<HeadOutcome> readHead(ConnectionTask& self) {
  Connection& conn = self.connection;
  HeadReader& reader = self.ctx->reader;
  reader.start(self.ctx->request);
  if (!std::exchange(self.headBudgetSet, false)) conn.setReadBudget(kHeadBudget);
  if (self.previousWasPost && co_await skipLeadingLineBreaks(conn) == HeadOutcome::SilentEnd)
    co_return HeadOutcome::SilentEnd;
  HeadResult result{HeadOutcome::NeedMore, 0};
  for (;;) {
    result = reader.feed(conn.buffered());
    conn.consume(result.consumed);
    if (result.outcome != HeadOutcome::NeedMore) break;
    long n = co_await conn.fill();
    if (n < 0) co_return HeadOutcome::SilentEnd;
    if (n == 0) {
      result = reader.finish();
      break;
    }
  }
  if (budgetTurnsInto431(result.outcome) && conn.readBudget() <= 0) co_return HeadOutcome::TooLarge;
  if (result.outcome == HeadOutcome::Done) {
    conn.setReadBudget(Connection::kUnlimited);
    self.previousWasPost = self.ctx->request.method == "POST";
  }
  co_return result.outcome;
}

Async<Done> answerOptionsStar(ReplyWriter& writer, BodyReader& body, const Request& request) {
  writer.header().set("Content-Length", "0");
  if (request.contentLength != 0) {
    BodyReader::Result read = co_await body.skip(kOptionsBodyLimit + 1);
    if (read.bytes > kOptionsBodyLimit) writer.requestTooLarge();
  }
  writer.setStatus(200);
  co_return Done{};
}

enum class ExpectVerdict { Proceed, Fail };

ExpectVerdict applyExpect(Request& request) {
  switch (request.expect) {
    case Request::Expect::None:
      return ExpectVerdict::Proceed;
    case Request::Expect::Continue:
      if (request.atLeast11() && request.contentLength != 0) request.continuePending = true;
      return ExpectVerdict::Proceed;
    case Request::Expect::Other:
      break;
  }
  return ExpectVerdict::Fail;
}

Async<Fate> serveRequest(ConnectionTask& self) {
  Connection& conn = self.connection;
  RequestContext& ctx = *self.ctx;
  conn.setOutput(&ctx.output);

  HeadOutcome outcome = co_await readHead(self);
  if (outcome == HeadOutcome::SilentEnd) co_return Fate::PlainClose;
  if (outcome != HeadOutcome::Done) {
    ctx.output.append(protocolErrorReply(outcome));
    co_await conn.flush();
    co_return outcome == HeadOutcome::TooLarge ? Fate::LingeringClose : Fate::PlainClose;
  }

  Request& request = ctx.request;
  bool expectationFailed = applyExpect(request) == ExpectVerdict::Fail;
  ReplyWriter& writer = ctx.writer;
  writer.reset(request);
  ctx.body.reset(conn, request, writer, ctx.trailer);

  if (expectationFailed) {
    writer.header().set("Connection", "close");
    writer.setStatus(417);
    co_await finishReply(writer, ctx.body, conn);
    co_return Fate::PlainClose;
  }
  if (request.method == "OPTIONS" && request.target == "*") {
    co_await answerOptionsStar(writer, ctx.body, request);
  } else {
    self.handler.serveHttp(writer, request);
  }
  co_return co_await finishReply(writer, ctx.body, conn);
}

// Serves requests until the connection is closed (false) or has to wait for
// its peer before the next request (true). Everything a request needs lives
// in this frame and the context, and both are gone while the connection idles.
Async<bool> serveUntilIdle(ConnectionTask& self) {
  Connection& conn = self.connection;
  for (;;) {
    if (!self.ctx) self.ctx = takeContext();
    Fate fate = co_await serveRequest(self);
    if (fate == Fate::LingeringClose) {
      co_await conn.lingeringClose();
      co_return false;
    }
    if (fate == Fate::PlainClose) {
      co_await conn.plainClose();
      co_return false;
    }
    if (!self.ctx->output.empty() && !conn.hasPipelinedHead()) co_await conn.flush();
    if (self.ctx->output.empty()) {
      conn.setOutput(nullptr);
      giveContext(std::exchange(self.ctx, nullptr));
    }
    if (conn.buffered().size() < kIdleWaitBytes) co_return true;
  }
}

// The idle wait: no time limit, and at least kIdleWaitBytes of the next request
// before it is read. A stream that ends first, even after 1 to 3 bytes, is
// closed silently. Returns -EAGAIN while it must wait for the socket.
long idleWaitStep(Connection& conn) {
  conn.releaseBufferIfEmpty();
  while (conn.buffered().size() < kIdleWaitBytes) {
    long n = conn.tryFill();
    if (n <= 0) return n == 0 ? -1 : n;
  }
  return 1;
}

// Before its first byte a connection holds no request state either. The
// bytes read here already count against the first head's budget. Returns 1
// once a byte is there, -EAGAIN while it must wait, and a negative value when
// the stream ends or fails first (a silent end).
long firstByteStep(ConnectionTask& self) {
  Connection& conn = self.connection;
  if (!self.headBudgetSet) {
    conn.setReadBudget(kHeadBudget);
    self.headBudgetSet = true;
  }
  if (!conn.buffered().empty()) return 1;
  long n = conn.tryFill();
  if (n > 0) return 1;
  return n == 0 ? -1 : n;
}

// The task's own frame stays small: an idle connection costs this frame,
// its task object and its socket, nothing more.
Detached runConnection(ConnectionTask* self) {
  auto tenure = co_await self->begin();
  long first;
  while ((first = firstByteStep(*self)) == -EAGAIN)
    co_await self->connection.loop().readable(self->connection.io());
  while (first > 0 && co_await serveUntilIdle(*self)) {
    long step;
    while ((step = idleWaitStep(self->connection)) == -EAGAIN)
      co_await self->connection.loop().readable(self->connection.io());
    if (step < 0) break;
  }
}

}  // namespace

void startConnection(EventLoop& loop, int fd, Handler& handler) {
  auto* task = new ConnectionTask(loop, fd, handler);
  if (loop.watch(fd, task->connection.io()) != 0) {
    ::close(fd);
    delete task;
    return;
  }
  runConnection(task);
}

}  // namespace vantrel
