#pragma once
// The finish step: run by the connection task once the handler has returned.
// It completes the reply, puts it on the wire, deals with the unread request
// body, and says how the connection goes on.
#include "server/conn/body_reader.h"
#include "server/conn/connection.h"
#include "server/reply_writer.h"
#include "server/runtime/task.h"

namespace vantrel {

enum class Fate { Reuse, PlainClose, LingeringClose };

Async<Fate> finishReply(ReplyWriter& writer, BodyReader& body, Connection& connection);

}  // namespace vantrel
