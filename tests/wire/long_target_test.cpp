// A long request target must leave nothing behind that changes a later
// request's reply: whatever a pooled request record kept of an earlier
// target, the next request line is read whole, however many refills it takes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/wire.h"

namespace vantrel::test {
namespace {

constexpr std::size_t kHeadBudget = 1048576 + 4096;
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kRedirect = "HTTP/1.1 307 Temporary Redirect\r\n";

std::string head(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// A clean path of `length` bytes after its slash.
std::string path(std::size_t length, char fill = 'a') { return "/" + std::string(length, fill); }

// A head whose target pads it to exactly the head budget.
std::string headOfWholeBudget() {
  std::string bare = head("/");
  return head(path(kHeadBudget - bare.size()));
}

struct Second {
  const char* name;
  std::string request;
  std::string statusLine;
  std::string location;  // for a redirect: the Location value expected
};

void PrintTo(const Second& second, std::ostream* out) { *out << second.name; }

std::vector<Second> seconds() {
  return {
      {"Path4091", head(path(4091)), kNotFound, ""},
      {"Path5000", head(path(5000)), kNotFound, ""},
      {"Path8000", head(path(8000)), kNotFound, ""},
      {"HealthWithLongQuery", head("/health?" + std::string(5000, 'q')), kOk, ""},
      {"PathWithQuery", head(path(5000) + "?" + std::string(3000, 'q')), kNotFound, ""},
      {"Redirect", head("/./" + std::string(5000, 'r')), kRedirect, path(5000, 'r')},
      {"AbsoluteForm", head("http://example.com" + path(5000)), kNotFound, ""},
      {"WholeHeadBudget", headOfWholeBudget(), kNotFound, ""},
  };
}

// First targets whose kept capacity lies on both sides of what a pooled
// record keeps between requests.
const std::size_t kFirstLengths[] = {2000, 2049, 3000, 4000, 4091, 4100};

std::string locationOf(const std::string& reply) {
  const std::string name = "\r\nLocation: ";
  std::size_t at = reply.find(name);
  if (at == std::string::npos) return "";
  at += name.size();
  return reply.substr(at, reply.find("\r\n", at) - at);
}

void expectAnswer(Peer& peer, const Second& second, std::size_t firstLength) {
  std::string reply = peer.readReply();
  EXPECT_EQ(reply.substr(0, second.statusLine.size()), second.statusLine)
      << second.name << " after a first target of " << firstLength << " bytes";
  if (!second.location.empty()) {
    EXPECT_EQ(locationOf(reply), second.location);
  }
}

// One event loop, so that every connection takes its request record from
// the same pool.
class LongTargetThenAnother : public ::testing::TestWithParam<Second> {
 protected:
  static void SetUpTestSuite() { server = new TestServer("127.0.0.1:0", 1); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline TestServer* server = nullptr;
};

TEST_P(LongTargetThenAnother, OnOneConnection) {
  for (std::size_t firstLength : kFirstLengths) {
    Peer peer(server->port());
    peer.send(head(path(firstLength)));
    ASSERT_EQ(peer.readReply().substr(0, kNotFound.size()), kNotFound);
    peer.send(GetParam().request);
    expectAnswer(peer, GetParam(), firstLength);
  }
}

TEST_P(LongTargetThenAnother, OnTwoConnections) {
  for (std::size_t firstLength : kFirstLengths) {
    {
      Peer first(server->port());
      first.send(head(path(firstLength)));
      ASSERT_EQ(first.readReply().substr(0, kNotFound.size()), kNotFound);
    }
    Peer second(server->port());
    second.send(GetParam().request);
    expectAnswer(second, GetParam(), firstLength);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LongTargetThenAnother, ::testing::ValuesIn(seconds()),
                         [](const auto& info) { return std::string(info.param.name); });

// A seeded run of heads with targets of every size up to twice the read
// buffer, in writes cut at random places, all on one connection: each gets
// the reply its own target earns, as it would on a fresh connection.
TEST(LongTargetSequence, EveryHeadGetsItsOwnVerdict) {
  TestServer server("127.0.0.1:0", 1);
  Peer peer(server.port());
  // The halves of a head go out as written, not held back for an ACK.
  int on = 1;
  ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::mt19937 random(20270102);
  std::uniform_int_distribution<std::size_t> length(0, 9000);
  std::uniform_int_distribution<int> shape(0, 2);
  for (int i = 0; i < 150; ++i) {
    std::size_t n = length(random);
    Second expected;
    switch (shape(random)) {
      case 0:
        expected = {"path", head(path(n + 1)), kNotFound, ""};
        break;
      case 1:
        expected = {"health", head("/health?" + std::string(n, 'q')), kOk, ""};
        break;
      default:
        expected = {"redirect", head("/./" + std::string(n + 1, 'r')), kRedirect, path(n + 1, 'r')};
        break;
    }
    const std::string& bytes = expected.request;
    std::size_t cut = std::uniform_int_distribution<std::size_t>(0, bytes.size())(random);
    peer.send(std::string_view(bytes).substr(0, cut));
    peer.send(std::string_view(bytes).substr(cut));
    SCOPED_TRACE("head " + std::to_string(i) + " of " + std::to_string(bytes.size()) + " bytes");
    expectAnswer(peer, expected, n);
  }
}

}  // namespace
}  // namespace vantrel::test
