// Putting a reply on the output: a bare reply that shares no write goes to
// the socket from its kept text, uncopied; every other way appends it to
// the output first. Both must give the peer the same bytes, in the same
// order, whether the socket takes them at once or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/conn/connection.h"
#include "server/conn/reply_finish.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {
namespace {

// A connection on one end of a socket pair, its peer on the other.
struct Wire {
  EventLoop loop;
  int ends[2] = {-1, -1};
  Connection* connection = nullptr;
  std::string output;

  Wire() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    connection = new Connection(loop, ends[0]);
    connection->setOutput(&output);
  }
  ~Wire() {
    connection->closeNow();
    delete connection;
    ::close(ends[1]);
  }
  // Everything the peer can read now.
  std::string received() {
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::read(ends[1], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }
  // Fills the socket until it takes no more; returns what was written.
  std::string fill() {
    std::string written;
    std::string chunk(4096, 'f');
    for (ssize_t n; (n = ::send(ends[0], chunk.data(), chunk.size(), 0)) > 0;)
      written.append(chunk, 0, static_cast<std::size_t>(n));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    return written;
  }
};

// A handler's record that earns the bare head, and the reply the appending
// way gives it.
struct Record {
  Request request;
  ReplyWriter writer;
  explicit Record(int status) {
    writer.reset(request);
    writer.setStatus(status);
  }
  HeadPlan plan() const { return planReply(writer, BodyState{}); }
  std::string appended() {
    std::string out;
    assembleReply(plan(), writer, BodyState{}, loopTexts(), out);
    return out;
  }
  // The reply put on `wire`'s output; `before` and `after` get the appended
  // text as it was just before and just after (a second may end between).
  ReplyOnOutput put(Wire& wire, std::string* before, std::string* after) {
    *before = appended();
    ReplyOnOutput reply = putReplyOnOutput(plan(), writer, BodyState{}, *wire.connection);
    *after = appended();
    return reply;
  }
};

#define EXPECT_ONE_OF(got, before, after) EXPECT_TRUE((got) == (before) || (got) == (after)) << (got)

TEST(PutReplyOnOutput, BareReplyGoesFromItsTextUncopiedWithTheSameBytes) {
  for (int status : {200, 204, 404, 599}) {
    Wire wire;
    Record record(status);
    ASSERT_TRUE(record.plan().bare);
    std::size_t capacity = wire.output.capacity();
    std::string before, after;
    ReplyOnOutput reply = record.put(wire, &before, &after);
    EXPECT_TRUE(reply.sent);
    EXPECT_TRUE(reply.head.bare);
    // Never copied: the output did not grow to hold it.
    EXPECT_EQ(wire.output.capacity(), capacity);
    EXPECT_ONE_OF(wire.received(), before, after);
  }
}

// Behind queued output the bare reply is appended, and goes out after it.
TEST(PutReplyOnOutput, BareReplyBehindQueuedOutputKeepsTheOrder) {
  Wire wire;
  Record record(200);
  wire.output = "queued first;";
  std::string before, after;
  ReplyOnOutput reply = record.put(wire, &before, &after);
  EXPECT_TRUE(reply.sent);
  EXPECT_TRUE(wire.output.empty());
  std::string got = wire.received();
  EXPECT_ONE_OF(got, "queued first;" + before, "queued first;" + after);
}

// A socket that takes nothing now: the reply waits in the output, and the
// flush that follows gives the peer exactly its bytes, after what came before.
TEST(PutReplyOnOutput, BareReplyToAFullSocketWaitsInTheOutput) {
  Wire wire;
  Record record(200);
  std::string filled = wire.fill();
  std::string before, after;
  ReplyOnOutput reply = record.put(wire, &before, &after);
  EXPECT_FALSE(reply.sent);
  EXPECT_ONE_OF(wire.output, before, after);
  std::string got = wire.received();
  while (!wire.connection->flushNow()) got += wire.received();
  got += wire.received();
  EXPECT_ONE_OF(got, filled + before, filled + after);
}

}  // namespace
}  // namespace vantrel
