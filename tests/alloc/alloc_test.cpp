// A warm connection serves requests without touching the heap: every
// allocation made off the test's own thread is counted while 1,000 kept-alive
// GET /health requests (and some of the router's own replies) are answered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/wire.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> serverAllocations{0};
std::thread::id testThread;

void note() {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread)
    serverAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t size) {
  note();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace vantrel::test {
namespace {

TEST(WarmConnection, ServesRequestsWithoutAllocating) {
  testThread = std::this_thread::get_id();
  TestServer server("127.0.0.1:0", 1);
  Peer peer(server.port());
  ASSERT_TRUE(peer.connected());
  const std::string probe = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  // The router's own replies carry handler header lines, which are sorted.
  const std::string others[] = {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
                                "GET //health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"};
  auto exchange = [&](const std::string& request, const char* status) {
    peer.send(request);
    ASSERT_EQ(peer.readReply().rfind(status, 0), 0u);
  };
  for (int i = 0; i < 20; ++i) {
    exchange(probe, "HTTP/1.1 200 OK\r\n");
    exchange(others[i % 2], i % 2 ? "HTTP/1.1 307 " : "HTTP/1.1 404 ");
  }
  counting = true;
  for (int i = 0; i < 1000; ++i) exchange(probe, "HTTP/1.1 200 OK\r\n");
  for (int i = 0; i < 100; ++i) exchange(others[i % 2], i % 2 ? "HTTP/1.1 307 " : "HTTP/1.1 404 ");
  counting = false;
  EXPECT_EQ(serverAllocations.load(), 0);
}

TEST(SilentConnections, HoldNoRequestState) {
  testThread = std::this_thread::get_id();
  TestServer server("127.0.0.1:0", 1);
  const std::string probe = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    Peer warm(server.port());
    warm.send(probe);
    ASSERT_EQ(warm.readReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  serverAllocations = 0;
  counting = true;
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 256; ++i) silent.push_back(std::make_unique<Peer>(server.port()));
  // Connections are taken and started in order: once a later one is
  // answered, every silent one before it is waiting for its first byte.
  Peer last(server.port());
  last.send(probe);
  ASSERT_EQ(last.readReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  counting = false;
  // Their task objects and frames come from slabs (a few allocations in
  // all); a request context each would be hundreds.
  EXPECT_LT(serverAllocations.load(), 64);
}

}  // namespace
}  // namespace vantrel::test
