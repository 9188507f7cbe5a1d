#pragma once
// The accept loop: takes connections off the listener, sets each up, and
// hands it to an event loop. Rides out temporary failures with a logged
// back-off; any other failure ends serving.
#include <functional>

#include "server/process/connection_setup.h"
#include "server/process/errors.h"
#include "server/runtime/event_loop.h"
#include "server/process/listener.h"

namespace vantrel {

// Receives each set-up connection.
using HandOff = void (*)(int fd, void* context);
// Called once when accepting has failed for good.
using AcceptFailed = void (*)(const NetError& error, void* context);

// Starts the accept task on `loop` (the calling thread's loop).
void startAcceptLoop(EventLoop& loop, Listener& listener, HandOff handOff, AcceptFailed failed,
                     void* context);

// The call that takes one connection off the listener: acceptConnection of
// the host layer, unless a test has put another in its place to drive the
// failures a real listener seldom shows. nullptr puts the default back.
void replaceAcceptCall(AcceptCall call);

}  // namespace vantrel
