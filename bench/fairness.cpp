// How long a health probe waits while other peers keep the server under
// test (127.0.0.1:8080) busy: PEERS connections each pipeline GET /health
// with no pause, reading every reply, while a prober opens a new connection
// every 20 ms and times one GET /health on it, from the connect to the end
// of the reply head. One tab-separated line on standard output:
//
//   busy_peers  probes  unanswered  p50_us  p99_us  max_us  busy_replies_per_s
//
//   fairness PEERS SECONDS
//
// A probe not answered within a second counts as unanswered. Each busy peer
// runs on a thread of its own; busy_replies_per_s is what they got back
// together, counted from the bytes of the (fixed-size) replies.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_probe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeEvery = 20ms;
constexpr auto kProbePatience = 1s;

// Sends the batch over and over (whole requests, so the stream stays well
// formed wherever a send stops) and drains what comes back.
void busyPeer(int fd, const std::string& batch, const std::atomic<bool>& stop,
              std::atomic<std::uint64_t>& received) {
  std::vector<char> sink(1 << 16);
  std::size_t offset = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    bool moved = false;
    ssize_t n = send(fd, batch.data() + offset, batch.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset = (offset + size_t(n)) % batch.size();
      moved = true;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return;
    }
    ssize_t got = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (got > 0) {
      received.fetch_add(std::uint64_t(got), std::memory_order_relaxed);
      moved = true;
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
    if (!moved) {
      pollfd want{fd, POLLIN | POLLOUT, 0};
      poll(&want, 1, 10);
    }
  }
}

// Microseconds from the connect to the end of a 200 reply's head, or -1.
long timedProbe() {
  auto start = Clock::now();
  auto deadline = start + kProbePatience;
  int fd = bench::connectToServer();
  if (fd < 0) return -1;
  std::string reply;
  const std::size_t size = sizeof bench::kHealthRequest - 1;
  bool sent = send(fd, bench::kHealthRequest, size, MSG_NOSIGNAL) == ssize_t(size);
  while (sent && reply.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd want{fd, POLLIN, 0};
    if (poll(&want, 1, int(left)) <= 0) continue;
    char bytes[1024];
    ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) break;
    reply.append(bytes, size_t(n));
  }
  close(fd);
  bool ok = reply.find("\r\n\r\n") != std::string::npos && reply.compare(9, 4, "200 ") == 0;
  if (!ok) return -1;
  return long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// The size of one reply to GET /health, to turn bytes into replies.
std::size_t replySize() {
  int fd = bench::connectToServer();
  if (fd < 0) return 0;
  const std::size_t size = sizeof bench::kHealthRequest - 1;
  std::string reply;
  if (send(fd, bench::kHealthRequest, size, MSG_NOSIGNAL) == ssize_t(size)) {
    char bytes[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      reply.append(bytes, size_t(n));
    }
  }
  close(fd);
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? 0 : end + 4;  // GET /health replies carry no body
}

long at(const std::vector<long>& sorted, double share) {
  if (sorted.empty()) return -1;
  return sorted[std::size_t(share * double(sorted.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fairness PEERS SECONDS\n");
    return 2;
  }
  const int peers = std::atoi(argv[1]);
  const auto window = std::chrono::seconds(std::atoi(argv[2]));
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += bench::kHealthRequest;
  const std::size_t replyBytes = replySize();
  if (replyBytes == 0) {
    std::fprintf(stderr, "fairness: no reply to GET /health\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  std::vector<std::atomic<std::uint64_t>> received(std::size_t(std::max(peers, 0)));
  std::vector<std::thread> threads;
  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    int fd = bench::connectToServer();
    if (fd < 0) {
      std::perror("fairness: connect");
      return 1;
    }
    fds.push_back(fd);
  }
  for (int i = 0; i < peers; ++i)
    threads.emplace_back([&, i] { busyPeer(fds[size_t(i)], batch, stop, received[size_t(i)]); });
  std::this_thread::sleep_for(300ms);  // the peers at full pace

  std::vector<long> waits;
  std::size_t probes = 0, unanswered = 0;
  std::uint64_t receivedBefore = 0;
  for (auto& r : received) receivedBefore += r.load();
  auto start = Clock::now();
  auto next = start;
  while (Clock::now() < start + window) {
    long waited = timedProbe();
    ++probes;
    if (waited < 0) ++unanswered;
    else waits.push_back(waited);
    next += kProbeEvery;
    std::this_thread::sleep_until(next);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::uint64_t receivedAll = 0;
  for (auto& r : received) receivedAll += r.load();
  for (int fd : fds) close(fd);

  std::sort(waits.begin(), waits.end());
  double busyRate = double(receivedAll - receivedBefore) / double(replyBytes) / seconds;
  std::printf("%d\t%zu\t%zu\t%ld\t%ld\t%ld\t%.0f\n", peers, probes, unanswered, at(waits, 0.5), at(waits, 0.99),
              at(waits, 1.0), busyRate);
  return 0;
}
