#pragma once
// The request contexts of one thread's connections, and the short free list
// that keeps them warm between requests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"
#include "server/runtime/sanitizer.h"

namespace vantrel {

// How far the connection task has got with the request it serves, so that
// it goes on from there after a wait.
enum class Stage : unsigned char {
  Start,        // nothing of the head read yet
  LineBreaks,   // after a POST: the next few bytes are looked at for stray line breaks
  Head,         // the head is being read
  OptionsBody,  // OPTIONS "*" has read what it reads of its body
  Assemble,     // the reply's plan is made, and the body read that had to come first
  Sent,         // the reply is on the wire, or a write of it has failed
  Decide,       // the body is dealt with: the connection is kept or closed
};

struct Progress {
  Stage stage = Stage::Start;
  bool streamEnded = false;  // a read of the head found the end of the stream
  bool closeAfter = false;   // the reply is the 417, and the connection closes after it
  bool continueOwed = false;
  std::int64_t optionsBodyRead = 0;
  HeadPlan plan;
  ReplyHead head;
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
  Progress progress;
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
