#pragma once
// The request contexts of one thread's connections, and the short free list
// that keeps them warm between requests.
#include <cstddef>
#include <optional>
#include <string>

#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/conn/reply_finish.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"
#include "server/runtime/sanitizer.h"

namespace vantrel {

// A request begun from the read buffer without waiting, and how far that
// got: the head as beginHead() left it and, for a request served at once, the
// fate of the connection once its reply, now on the output, is all sent.
struct Begun {
  std::optional<HeadOutcome> head;
  std::optional<Fate> fate;
  bool unsent = false;  // the socket has not taken all of that reply yet
};

// Everything one request needs while it is served. Idle connections hold
// none: contexts go back to a per-thread free list, warm and ready for the
// next request without allocating. The list is short, and a context that
// grew for one huge request is freed instead, so a burst does not pin its
// peak memory for good. Under AddressSanitizer a pooled context is poisoned
// whole until it is taken again.
struct RequestContext {
  Request request;
  HeadReader reader;
  ReplyWriter writer;
  BodyReader body;
  HeaderMap trailer;
  std::string output;
  // Where serveAtOnce() stopped, for serveUntilIdle() to go on from.
  Begun begun;
  RequestContext* nextFree = nullptr;

  // A pooled context holds no string larger than a read buffer.
  bool grewLarge() const {
    constexpr std::size_t kKeep = Connection::kReadBufferSize;
    return request.target.capacity() > kKeep || output.capacity() > kKeep ||
           writer.body().size() > ReplyWriter::kReplyBufferSize;
  }
};

struct ContextPool {
  static constexpr std::size_t kKeepAtMost = 16;
  // Freed contexts lie between live blocks, where the allocator keeps their
  // pages; after this many (or one large one) they are handed back.
  static constexpr std::size_t kFreedBeforeTrim = 256;
  RequestContext* free = nullptr;
  std::size_t count = 0;
  std::size_t freedSinceTrim = 0;
};
// Trivially destructible, so that taking and giving a context never asks
// whether the thread's pool has been set up yet; the janitor, touched only
// when a context is made, empties it as the thread ends. A context never
// leaves the thread that made it (a connection never leaves its loop), so a
// thread whose pool holds one has its janitor armed.
extern constinit thread_local ContextPool contextPool;

RequestContext* makeContext();
void freeContext(RequestContext* ctx, bool large);

// Inline: every kept-alive request takes one and gives it back.
inline RequestContext* takeContext() {
  if (RequestContext* ctx = contextPool.free) {
    sanitizer::handOut(ctx, sizeof(RequestContext));
    contextPool.free = ctx->nextFree;
    --contextPool.count;
    return ctx;
  }
  return makeContext();
}

inline void giveContext(RequestContext* ctx) {
  bool large = ctx->grewLarge();
  if (large || contextPool.count >= ContextPool::kKeepAtMost) {
    freeContext(ctx, large);
    return;
  }
  ctx->nextFree = contextPool.free;
  sanitizer::setAside(ctx, sizeof(RequestContext));
  contextPool.free = ctx;
  ++contextPool.count;
}

}  // namespace vantrel
