#include "server/conn/connection_task.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <coroutine>
#include <string>

#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/conn/context_pool.h"
#include "server/conn/reply_finish.h"
#include "server/runtime/loop_task.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"
#include "server/http/request_rules.h"
#include "server/http/server_replies.h"

namespace vantrel {

namespace {

// A kept connection reads its next request only once this many bytes of it
// are there; fewer before the end of stream close it silently.
constexpr std::size_t kIdleWaitBytes = Connection::kNextRequestBytes;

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

// What the connection does next. A request is served by serveBuffered(), a
// plain function, as far as it goes without waiting; where it has to wait,
// it says for what, and serveWaiting() waits and hands it back.
enum class Step : unsigned char {
  // The connection between requests.
  WaitForPeer,  // idle: nothing more to read now
  Yield,        // this wake-up's share is spent: the others of the loop first
  End,          // the stream has ended or failed before a request: a silent close
  // The request being served.
  Served,           // its reply is out (or shares a write with the next one's), the connection kept
  ReadMore,         // more of the head, or the bytes after a POST
  ReadOptionsBody,  // OPTIONS "*" reads its body
  Discard,          // the unread body is thrown away, before or after the reply
  Flush,            // the reply waits for room in the socket
  PlainClose,
  LingeringClose,
};

// The stages of one request, each going on into the next while nothing has
// to wait. What a stage hands the next is kept in the request's progress
// only when the request stops to wait; the body's state is handed on while
// no read has changed it. Inline, so that a request served
// without waiting is one straight run of code.
#define VANTREL_STAGE [[gnu::always_inline]] inline

// The one decision on the connection once the request is done with.
VANTREL_STAGE Step decide(ConnectionTask& self, RequestContext& ctx, const BodyState& body, const ReplyHead& head,
                          bool continueOwed) {
  Connection& conn = self.connection;
  Progress& progress = ctx.progress;
  Fate fate = progress.closeAfter ? Fate::PlainClose
                                  : reuseOrClose(head, ctx.writer, body, continueOwed, conn.writeError() != 0);
  if (fate == Fate::LingeringClose) return Step::LingeringClose;
  if (fate == Fate::PlainClose) return Step::PlainClose;
  // A reply is left in the output only to share a write with the next
  // request, already buffered (putReplyOnOutput); any other is out by now.
  assert(ctx.output.empty() || conn.nextRequestBuffered());
  return Step::Served;
}

// Once the reply is out, an interim 100 reply can no longer go: one still
// owed is taken before the read that throws the body away.
VANTREL_STAGE Step afterSending(ConnectionTask& self, RequestContext& ctx, const BodyState& body,
                                const ReplyHead& head) {
  bool continueOwed = ctx.writer.takeContinue();
  if (self.connection.writeError() == 0 && body.present) {
    ctx.progress.head = head;
    ctx.progress.continueOwed = continueOwed;
    ctx.progress.stage = Stage::Decide;
    return Step::Discard;
  }
  return decide(self, ctx, body, head, continueOwed);
}

VANTREL_STAGE Step sendTheReply(ConnectionTask& self, RequestContext& ctx, const BodyState& body,
                                const HeadPlan& plan) {
  ReplyOnOutput reply = putReplyOnOutput(plan, ctx.writer, body, self.connection);
  if (!reply.sent) {
    ctx.progress.head = reply.head;
    ctx.progress.stage = Stage::Sent;
    return Step::Flush;
  }
  return afterSending(self, ctx, body, reply.head);
}

// The reply's plan comes first: a small unread body may have to be read
// before the head can be finished.
VANTREL_STAGE Step planTheReply(ConnectionTask& self, RequestContext& ctx) {
  BodyState body = ctx.body.state();
  HeadPlan plan = planFinish(ctx.writer, body);
  // Clients that send the whole request before reading the reply would
  // stall if the reply went out with a small body still unread.
  if (plan.discardFirst) {
    ctx.progress.plan = plan;
    ctx.progress.stage = Stage::Assemble;
    return Step::Discard;
  }
  return sendTheReply(self, ctx, body, plan);
}

// An accepted head goes to the 417 reply, the general OPTIONS responder or
// the handler.
VANTREL_STAGE Step dispatch(ConnectionTask& self, RequestContext& ctx) {
  Request& request = ctx.request;
  ReplyWriter& writer = ctx.writer;
  Dispatch where = dispatchOf(request);
  writer.reset(request);
  ctx.body.reset(self.connection, request, writer, ctx.trailer);
  ctx.progress.closeAfter = where == Dispatch::ExpectationFailed;
  if (where == Dispatch::OptionsStar && optionsBodyToRead(request)) {
    ctx.progress.stage = Stage::OptionsBody;
    return Step::ReadOptionsBody;
  }
  if (where == Dispatch::ExpectationFailed) {
    expectationFailedReply(writer);
  } else if (where == Dispatch::OptionsStar) {
    optionsStarReply(writer, false);
  } else {
    self.handler.serveHttp(writer, request);
  }
  // Nothing reads the target once the handler has returned: a long one
  // is not kept while the reply goes out.
  request.dropLongTarget();
  return planTheReply(self, ctx);
}

// The head, from the buffered bytes; a head that goes on past them waits
// for more.
VANTREL_STAGE Step readHead(ConnectionTask& self, RequestContext& ctx) {
  Connection& conn = self.connection;
  Progress& progress = ctx.progress;
  Stage stage = progress.stage;
  if (stage == Stage::Start) {
    ctx.reader.start(ctx.request);
    // The first head's budget was set, and charged, before its first byte.
    if (!std::exchange(self.headBudgetSet, false)) conn.setReadBudget(kHeadBudget);
    progress.streamEnded = false;
    stage = self.previousWasPost ? Stage::LineBreaks : Stage::Head;
  }
  if (stage == Stage::LineBreaks) {
    if (conn.buffered().size() < kLineBreakWindow && !progress.streamEnded) {
      progress.stage = Stage::LineBreaks;
      return Step::ReadMore;
    }
    conn.consume(leadingLineBreaks(conn.buffered()));
  }
  HeadResult result = ctx.reader.feed(conn.buffered());
  conn.consume(result.consumed);
  if (result.outcome == HeadOutcome::NeedMore) {
    if (!progress.streamEnded) {
      progress.stage = Stage::Head;
      return Step::ReadMore;
    }
    result = ctx.reader.finish();
  }
  HeadOutcome outcome = result.outcome;
  if (outcome == HeadOutcome::Done) {
    conn.setReadBudget(Connection::kUnlimited);
    self.previousWasPost = ctx.request.methodIs("POST");
    return dispatch(self, ctx);
  }
  if (outcome == HeadOutcome::SilentEnd) return Step::PlainClose;
  if (budgetTurnsInto431(outcome) && conn.readBudget() <= 0) outcome = HeadOutcome::TooLarge;
  conn.output().append(protocolErrorReply(outcome));
  return outcome == HeadOutcome::TooLarge ? Step::LingeringClose : Step::PlainClose;
}

#undef VANTREL_STAGE

// Goes on with the request from where it stopped, as far as it goes
// without waiting.
Step advance(ConnectionTask& self, RequestContext& ctx) {
  Progress& progress = ctx.progress;
  // Most requests are taken up where nothing of them has been read yet.
  if (progress.stage <= Stage::Head) return readHead(self, ctx);
  switch (progress.stage) {
    case Stage::Start:
    case Stage::LineBreaks:
    case Stage::Head:
      return readHead(self, ctx);
    case Stage::OptionsBody:
      optionsStarReply(ctx.writer, progress.optionsBodyRead > kOptionsBodyLimit);
      ctx.request.dropLongTarget();
      return planTheReply(self, ctx);
    case Stage::Assemble:
      return sendTheReply(self, ctx, ctx.body.state(), progress.plan);
    case Stage::Sent:
      return afterSending(self, ctx, ctx.body.state(), progress.head);
    case Stage::Decide:
      return decide(self, ctx, ctx.body.state(), progress.head, progress.continueOwed);
  }
  return Step::PlainClose;
}

// A request is done with and the connection stays: the context goes back
// unless output still waits in it. True when the connection must now wait
// for its peer before the next request.
bool endRequest(ConnectionTask& self) {
  Connection& conn = self.connection;
  self.ctx->progress.stage = Stage::Start;
  if (self.ctx->output.empty()) {
    conn.setOutput(nullptr);
    giveContext(std::exchange(self.ctx, nullptr));
  }
  return conn.buffered().size() < kIdleWaitBytes;
}

// Serves the buffered requests, each as far as it goes without waiting: the
// whole of a plain request, from its head to its reply on the wire. Returns
// WaitForPeer once the connection must wait for its peer before the next
// request, or what the request being served waits for. A kept-alive request
// thus costs no coroutine frame of its own.
Step serveBuffered(ConnectionTask& self) {
  for (;;) {
    if (!self.ctx) {
      self.ctx = takeContext();
      self.ctx->progress.stage = Stage::Start;
      self.connection.setOutput(&self.ctx->output);
    }
    Step step = advance(self, *self.ctx);
    if (step != Step::Served) return step;
    if (endRequest(self)) return Step::WaitForPeer;
  }
}

// Waits for what the request being served needs, and serves on, until the
// connection is closed (false) or has to wait for its peer before the next
// request (true). Everything a request needs lives in this frame and the
// context, and both are gone while the connection idles.
Async<bool> serveWaiting(ConnectionTask& self, Step step) {
  Connection& conn = self.connection;
  for (;;) {
    switch (step) {
      case Step::ReadMore: {
        long n = co_await conn.fill();
        // A failed read of the socket ends the connection silently.
        if (n < 0) {
          co_await conn.plainClose();
          co_return false;
        }
        self.ctx->progress.streamEnded = n == 0;
        break;
      }
      case Step::ReadOptionsBody: {
        BodyReader::Result read = co_await self.ctx->body.skip(kOptionsBodyLimit + 1);
        self.ctx->progress.optionsBodyRead = read.bytes;
        break;
      }
      case Step::Discard:
        co_await self.ctx->body.discard();
        break;
      case Step::Flush:
        co_await conn.flush();
        break;
      case Step::PlainClose:
        co_await conn.plainClose();
        co_return false;
      case Step::LingeringClose:
        co_await conn.lingeringClose();
        co_return false;
      case Step::WaitForPeer:
      case Step::Served:
        co_return true;
      case Step::Yield:
      case Step::End:
        // Steps of an idle connection: serveBuffered() never returns them.
        co_return step == Step::Yield;
    }
    step = serveBuffered(self);
  }
}

// Before its first byte a connection holds no request state either. The
// bytes read here already count against the first head's budget.
Step awaitFirstByte(ConnectionTask& self) {
  Connection& conn = self.connection;
  if (!self.headBudgetSet) {
    conn.setReadBudget(kHeadBudget);
    self.headBudgetSet = true;
  }
  if (conn.buffered().empty()) {
    long n = conn.tryFill();
    if (n == -EAGAIN) return Step::WaitForPeer;
    if (n <= 0) return Step::End;
  }
  self.serving = true;
  return serveBuffered(self);
}

// A wake-up of a kept connection: reads what the socket has and serves the
// buffered requests, until the socket is drained, the wake-up's share of
// reading is spent, or a request has to wait. The coroutine is resumed and
// suspended once per wake-up, and does nothing else on the way. Every
// reply served is on the wire before it yields: a reply waits in the output
// only while the next request is already buffered, and the share is looked
// at only between reads.
//
// This is the idle wait: no time limit, and at least kIdleWaitBytes of the
// next request before it is read. A stream that ends first, even after 1 to
// 3 bytes, is closed silently. It is entered with fewer than that buffered
// (every way here has just found so), so each read is followed by one look
// at the count; the read that finds the socket empty has given back an empty
// buffer.
Step serveKept(ConnectionTask& self) {
  Connection& conn = self.connection;
  for (;;) {
    if (conn.wakeUpSpent()) return Step::Yield;
    long n = conn.tryFill();
    if (n == -EAGAIN) return Step::WaitForPeer;
    if (n <= 0) return Step::End;
    if (conn.buffered().size() < kIdleWaitBytes) continue;
    if (Step step = serveBuffered(self); step != Step::WaitForPeer) return step;
  }
}

// One wake-up, as a plain function: before the connection's first byte it
// looks for that byte; from then on it serves what needs no wait.
Step wakeUp(ConnectionTask& self) {
  if (!self.serving) {
    Step step = awaitFirstByte(self);
    // Once the first requests are served, the connection reads on as a kept one.
    if (step != Step::WaitForPeer || !self.serving) return step;
  }
  return serveKept(self);
}

// The task's own frame stays small: an idle connection costs this frame,
// its task object and its socket, nothing more. So it keeps one wait of
// each kind, and what the connection has come to lives in the task object.
Detached runConnection(ConnectionTask* self) {
  auto tenure = co_await self->begin();
  for (;;) {
    Step step = wakeUp(*self);
    if (step == Step::End) co_return;
    if (step == Step::WaitForPeer) {
      co_await self->connection.loop().readable(self->connection.io());
    } else if (step == Step::Yield) {
      co_await self->connection.loop().yield();
    } else if (!co_await serveWaiting(*self, step)) {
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
