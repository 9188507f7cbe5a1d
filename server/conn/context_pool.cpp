#include "server/conn/context_pool.h"

#include "server/runtime/memory_return.h"

namespace vantrel {

constinit thread_local ContextPool contextPool;

namespace {

thread_local struct PoolJanitor {
  bool armed = false;
  ~PoolJanitor() {
    while (RequestContext* ctx = contextPool.free) {
      sanitizer::handOut(ctx, sizeof(RequestContext));
      contextPool.free = ctx->nextFree;
      delete ctx;
    }
    contextPool.count = 0;
  }
} poolJanitor;

}  // namespace

[[gnu::noinline]] RequestContext* makeContext() {
  poolJanitor.armed = true;
  return new RequestContext();
}

// Kept out of line: the pooled case, every kept-alive request's, then saves
// no registers for the destructor.
[[gnu::noinline]] void freeContext(RequestContext* ctx, bool large) {
  delete ctx;
  if (large || ++contextPool.freedSinceTrim == ContextPool::kFreedBeforeTrim) {
    contextPool.freedSinceTrim = 0;
    returnFreePages();
  }
}

}  // namespace vantrel
