#include "server/conn/reply_finish.h"

#include "server/http/http_date.h"
#include "server/http/reply_head.h"
#include "server/request.h"

namespace vantrel {

namespace {

// Beyond the handler's header text and the body: the status line, the added
// lines with their names, the line ends and a chunk's framing.
constexpr std::size_t kHeadRoom = 256;

}  // namespace

void reserveFor(const ReplyWriter& writer, std::string& out) {
  std::size_t room = out.size() + writer.header().textBytes() + 4 * writer.header().size() + writer.body().size() +
                     kHeadRoom;
  if (room > out.capacity()) out.reserve(room);
}

}  // namespace vantrel
