#pragma once
// The connection task: serves one accepted connection from its first byte to
// its close, one request at a time.
#include "server/runtime/event_loop.h"
#include "server/handler.h"

namespace vantrel {

// Starts the task on `loop` (the calling thread must be the loop's thread).
void startConnection(EventLoop& loop, int fd, Handler& handler);

}  // namespace vantrel
