#include "server/conn/connection_task.h"

#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <optional>
#include <string>

#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/conn/context_pool.h"
#include "server/conn/reply_finish.h"
#include "server/runtime/loop_task.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"
#include "server/http/server_replies.h"

namespace vantrel {

namespace {

constexpr std::int64_t kHeadBudget = 1048576 + 4096;
constexpr std::int64_t kOptionsBodyLimit = 4096;
// A kept connection reads its next request only once this many bytes of it
// are there; fewer before the end of stream close it silently.
constexpr std::size_t kIdleWaitBytes = Connection::kNextRequestBytes;
// After a POST, up to this many leading CR and LF bytes are dropped.
constexpr std::size_t kLineBreakWindow = 4;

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
  // The first byte has come: requests are being served.
  bool serving = false;

 private:
  void letGo() noexcept override {
    connection.closeNow();
    connection.setOutput(nullptr);
    if (ctx) giveContext(std::exchange(ctx, nullptr));
  }
};

// After a POST, clients may send a stray CR LF after the body: leading CR
// and LF bytes among the next few are dropped.
void dropLeadingLineBreaks(Connection& conn) {
  std::string_view head = conn.buffered().substr(0, kLineBreakWindow);
  std::size_t skip = 0;
  while (skip < head.size() && (head[skip] == '\r' || head[skip] == '\n')) ++skip;
  conn.consume(skip);
}

Async<HeadOutcome> skipLeadingLineBreaks(Connection& conn) {
  while (conn.buffered().size() < kLineBreakWindow) {
    long n = co_await conn.fill();
    if (n == 0) break;
    if (n < 0) co_return HeadOutcome::SilentEnd;
  }
  dropLeadingLineBreaks(conn);
  co_return HeadOutcome::NeedMore;
}

void startHead(ConnectionTask& self) {
  self.ctx->reader.start(self.ctx->request);
  if (!std::exchange(self.headBudgetSet, false)) self.connection.setReadBudget(kHeadBudget);
}

HeadResult feedBuffered(ConnectionTask& self) {
  Connection& conn = self.connection;
  HeadResult result = self.ctx->reader.feed(conn.buffered());
  conn.consume(result.consumed);
  return result;
}

// The verdict on a head, once the reader has one. Inline: every request
// served at once takes it.
[[gnu::always_inline]] inline HeadOutcome settleHead(ConnectionTask& self, HeadOutcome outcome) {
  Connection& conn = self.connection;
  if (outcome == HeadOutcome::Done) {
    conn.setReadBudget(Connection::kUnlimited);
    self.previousWasPost = self.ctx->request.methodIs("POST");
    return outcome;
  }
  if (budgetTurnsInto431(outcome) && conn.readBudget() <= 0) return HeadOutcome::TooLarge;
  return outcome;
}

// Reads a head, or the rest of one that beginHead() began.
Async<HeadOutcome> readHead(ConnectionTask& self, bool begun) {
  Connection& conn = self.connection;
  HeadResult result{HeadOutcome::NeedMore, 0};
  if (!begun) {
    startHead(self);
    if (self.previousWasPost && co_await skipLeadingLineBreaks(conn) == HeadOutcome::SilentEnd)
      co_return HeadOutcome::SilentEnd;
    result = feedBuffered(self);
  }
  while (result.outcome == HeadOutcome::NeedMore) {
    long n = co_await conn.fill();
    if (n < 0) co_return HeadOutcome::SilentEnd;
    result = n == 0 ? self.ctx->reader.finish() : feedBuffered(self);
  }
  co_return settleHead(self, result.outcome);
}

// Begins a head on the bytes already buffered, without waiting: NeedMore
// when it goes on past them, nullopt when a wait had to come first.
std::optional<HeadOutcome> beginHead(ConnectionTask& self) {
  Connection& conn = self.connection;
  if (self.previousWasPost && conn.buffered().size() < kLineBreakWindow) return std::nullopt;
  startHead(self);
  if (self.previousWasPost) dropLeadingLineBreaks(conn);
  HeadResult result = feedBuffered(self);
  if (result.outcome == HeadOutcome::NeedMore) return HeadOutcome::NeedMore;
  return settleHead(self, result.outcome);
}

Async<Done> answerOptionsStar(ReplyWriter& writer, BodyReader& body, const Request& request) {
  bool bodyTooLarge = false;
  if (request.contentLength != 0) {
    BodyReader::Result read = co_await body.skip(kOptionsBodyLimit + 1);
    bodyTooLarge = read.bytes > kOptionsBodyLimit;
  }
  optionsStarReply(writer, bodyTooLarge);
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

// Serves one request, from its head (or from where beginHead() left it) to
// the decision on the connection.
Async<Fate> serveRequest(ConnectionTask& self, std::optional<HeadOutcome> begun) {
  Connection& conn = self.connection;
  RequestContext& ctx = *self.ctx;
  conn.setOutput(&ctx.output);

  HeadOutcome outcome = begun && *begun != HeadOutcome::NeedMore
                            ? *begun
                            : co_await readHead(self, begun.has_value());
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
    expectationFailedReply(writer);
    co_await finishReply(writer, ctx.body, conn);
    co_return Fate::PlainClose;
  }
  if (request.methodIs("OPTIONS") && request.targetIs("*")) {
    co_await answerOptionsStar(writer, ctx.body, request);
  } else {
    self.handler.serveHttp(writer, request);
  }
  request.dropLongTarget();
  co_return co_await finishReply(writer, ctx.body, conn);
}

// A request that goes straight to the router and has no body to read: no
// Expect value, not OPTIONS "*".
bool servedAtOnce(const Request& request) {
  return request.expect == Request::Expect::None && !request.chunked && request.contentLength <= 0 &&
         !(request.methodIs("OPTIONS") && request.targetIs("*"));
}

// Begins the next request on the bytes already buffered and, when it is one
// served at once (a whole head, no body), serves it: the handler runs and the
// reply goes on the output, sent as far as the socket takes it.
Begun beginRequest(ConnectionTask& self) {
  Connection& conn = self.connection;
  if (!self.ctx) self.ctx = takeContext();
  RequestContext& ctx = *self.ctx;
  conn.setOutput(&ctx.output);
  Begun begun;
  begun.head = beginHead(self);
  if (begun.head == HeadOutcome::Done && servedAtOnce(ctx.request)) {
    ctx.writer.reset(ctx.request);
    ctx.body.reset(conn, ctx.request, ctx.writer, ctx.trailer);
    self.handler.serveHttp(ctx.writer, ctx.request);
    ReplyOnOutput reply = putReplyOnOutput(ctx.writer, ctx.body, conn);
    begun.unsent = !reply.sent;
    // Should the rest fail to go out, serveUntilIdle() closes instead.
    begun.fate = replyFate(reply, ctx.writer, ctx.body, conn);
  }
  return begun;
}

// A request is done with and the connection stays: the context goes back
// unless output still waits in it. True when the connection must now wait
// for its peer before the next request.
bool endRequest(ConnectionTask& self) {
  Connection& conn = self.connection;
  if (self.ctx->output.empty()) {
    conn.setOutput(nullptr);
    giveContext(std::exchange(self.ctx, nullptr));
  }
  return conn.buffered().size() < kIdleWaitBytes;
}

// Serves the requests that need no wait: served at once, their replies sent
// (or left to share a write with the next one's), the connection kept. True
// once the connection must wait for its peer; false when a request has to
// wait for something, left in the context for serveUntilIdle(). A kept-alive
// request thus costs no coroutine frame of its own.
bool serveAtOnce(ConnectionTask& self) {
  Connection& conn = self.connection;
  for (;;) {
    Begun begun = beginRequest(self);
    bool through = begun.fate == Fate::Reuse && !begun.unsent &&
                   (self.ctx->output.empty() || conn.nextRequestBuffered());
    if (!through) {
      // The context stays while the reply waits for the peer; a context
      // given back is freed whole if its target grew large. A head still
      // being read, or a request not yet dispatched, keeps its target.
      if (begun.fate) self.ctx->request.dropLongTarget();
      self.ctx->begun = begun;
      return false;
    }
    if (endRequest(self)) return true;
  }
}

// Goes on from the request that serveAtOnce() left, and serves on until the
// connection is closed (false) or has to wait for its peer before the next
// request (true). Everything a request needs lives in this frame and the
// context, and both are gone while the connection idles.
Async<bool> serveUntilIdle(ConnectionTask& self) {
  Connection& conn = self.connection;
  do {
    Begun begun = self.ctx->begun;
    Fate fate;
    if (!begun.fate) {
      fate = co_await serveRequest(self, begun.head);
    } else {
      bool sent = !begun.unsent || co_await conn.flush();
      // A reply that cannot all go out leaves nothing more to reach the peer.
      fate = sent ? *begun.fate : Fate::PlainClose;
    }
    if (fate == Fate::LingeringClose) {
      co_await conn.lingeringClose();
      co_return false;
    }
    if (fate == Fate::PlainClose) {
      co_await conn.plainClose();
      co_return false;
    }
    if (!self.ctx->output.empty() && !conn.nextRequestBuffered()) co_await conn.flush();
  } while (!endRequest(self) && !serveAtOnce(self));
  co_return true;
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

// How a kept connection goes on from the requests that need no wait.
enum class Next {
  WaitForPeer,  // idle: nothing more to read now
  Yield,        // this wake-up's share is spent: the others of the loop first
  ServeSlowly,  // a request has to wait for something: serveUntilIdle()
  End,          // the stream has ended or failed: a silent close
};

// A wake-up of a kept connection: reads what the socket has and serves the
// requests that need no wait, until the socket is drained or the wake-up's
// share of reading is spent. The coroutine is resumed and suspended once per
// wake-up, and does nothing else on the way. Every reply served is on the
// wire before it yields: a reply waits in the output only while the next
// request is already buffered, and the share is looked at only between reads.
//
// This is the idle wait: no time limit, and at least kIdleWaitBytes of the
// next request before it is read. A stream that ends first, even after 1 to
// 3 bytes, is closed silently. It is entered with fewer than that buffered
// (every way here has just found so), so each read is followed by one look
// at the count; the read that finds the socket empty has given back an empty
// buffer.
Next serveKept(ConnectionTask& self) {
  Connection& conn = self.connection;
  for (;;) {
    if (conn.wakeUpSpent()) return Next::Yield;
    long n = conn.tryFill();
    if (n == -EAGAIN) return Next::WaitForPeer;
    if (n <= 0) return Next::End;
    if (conn.buffered().size() < kIdleWaitBytes) continue;
    if (!serveAtOnce(self)) return Next::ServeSlowly;
  }
}

// One wake-up, as a plain function: before the connection's first byte it
// looks for that byte; from then on it serves what needs no wait.
Next wakeUp(ConnectionTask& self) {
  if (!self.serving) {
    long step = firstByteStep(self);
    if (step == -EAGAIN) return Next::WaitForPeer;
    if (step <= 0) return Next::End;
    self.serving = true;
    if (!serveAtOnce(self)) return Next::ServeSlowly;
  }
  return serveKept(self);
}

// The task's own frame stays small: an idle connection costs this frame,
// its task object and its socket, nothing more. So it keeps one wait of
// each kind, and what the connection has come to lives in the task object.
Detached runConnection(ConnectionTask* self) {
  auto tenure = co_await self->begin();
  for (;;) {
    Next next = wakeUp(*self);
    if (next == Next::End) co_return;
    if (next == Next::WaitForPeer) {
      co_await self->connection.loop().readable(self->connection.io());
    } else if (next == Next::Yield) {
      co_await self->connection.loop().yield();
    } else if (!co_await serveUntilIdle(*self)) {
      co_return;
    }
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
