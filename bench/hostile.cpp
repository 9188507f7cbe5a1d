// What hostile peers cost the server under test on 127.0.0.1:8080: many
// connections that each send part of a head (or a body, or a request whose
// reply they never read) and then hold, and what stays once they are gone.
// For each scenario one tab-separated line on standard output:
//
//   scenario  peers  bytes_sent_per_peer  rss_start_kib  rss_held_kib
//   held_bytes_per_peer  rss_closed_kib  rss_after_200_kib
//
//   hostile SERVER_PID [SCENARIO...]
//   hostile --list        the scenario names, one a line
//
// Each scenario is best run against a freshly started server, so that its
// start figure is the process's own start and nothing of an earlier
// scenario is still being given back (bench/run does so).
//
// The server's resident size is read from /proc/SERVER_PID/status. Plain
// POSIX, one thread, non-blocking sockets on one epoll set.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/http_probe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t serverPid = 0;

long residentKiB() {
  std::ifstream status("/proc/" + std::to_string(serverPid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Peer {
  int fd = -1;
  std::string_view bytes;  // what this peer sends, from a buffer shared by all
  std::size_t sent = 0;
  bool failed = false;
};

// Connects `count` peers, blocking connects in a row (loopback answers at
// once), then makes the sockets non-blocking.
bool connectPeers(std::vector<Peer>& peers, std::size_t count, int receiveBuffer) {
  peers.resize(count);
  for (Peer& peer : peers) {
    peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer.fd < 0) return false;
    // A peer that never reads keeps its window small, so the server's
    // reply waits in the server rather than in this process's kernel buffer.
    if (receiveBuffer > 0) setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    int flags = 1;
    ioctl(peer.fd, FIONBIO, &flags);
  }
  return true;
}

// Sends every peer's bytes, as fast as the server takes them, within the patience.
bool sendAll(std::vector<Peer>& peers, std::chrono::seconds patience) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::size_t left = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i].bytes.empty()) continue;
    epoll_event event{EPOLLOUT, {.u64 = i}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, peers[i].fd, &event);
    ++left;
  }
  auto deadline = Clock::now() + patience;
  std::vector<epoll_event> events(256);
  while (left > 0 && Clock::now() < deadline) {
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Peer& peer = peers[events[k].data.u64];
      for (;;) {
        ssize_t wrote = send(peer.fd, peer.bytes.data() + peer.sent, peer.bytes.size() - peer.sent, MSG_NOSIGNAL);
        if (wrote > 0) peer.sent += static_cast<std::size_t>(wrote);
        if (wrote <= 0 || peer.sent == peer.bytes.size()) {
          bool done = peer.sent == peer.bytes.size();
          if (wrote < 0 && errno != EAGAIN) peer.failed = done = true;
          if (done) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, peer.fd, nullptr);
            --left;
          }
          break;
        }
      }
    }
  }
  close(epoll);
  return left == 0;
}

struct Scenario {
  const char* name;
  std::size_t peers;
  std::string bytes;
  int receiveBuffer = 0;
};

// The server may still be taking in what sits in its socket buffers: waits,
// bounded, until its resident size holds still.
long settledKiB() {
  long last = residentKiB();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    long now = residentKiB();
    if (now == last) return now;
    last = now;
  }
  return last;
}

void run(const Scenario& scenario) {
  long start = residentKiB();
  std::vector<Peer> peers;
  bool ok = connectPeers(peers, scenario.peers, scenario.receiveBuffer);
  for (Peer& peer : peers) peer.bytes = scenario.bytes;
  ok = ok && sendAll(peers, 120s);
  long held = settledKiB();
  for (Peer& peer : peers)
    if (peer.fd >= 0) close(peer.fd);
  long closed = settledKiB();
  int answered = 0;
  for (int i = 0; i < 200; ++i) answered += bench::answersHealth() ? 1 : 0;
  long after = settledKiB();
  std::printf("%s\t%zu\t%zu\t%ld\t%ld\t%ld\t%ld\t%ld%s\n", scenario.name, scenario.peers, scenario.bytes.size(),
              start, held, (held - start) * 1024 / static_cast<long>(scenario.peers), closed, after,
              ok && answered == 200 ? "" : "\t(incomplete)");
  std::fflush(stdout);
}

std::vector<Scenario> scenarios() {
  const std::string start = "GET /health HTTP/1.1\r\nHost: hostile\r\n";
  std::string fields = start;
  for (int i = 0; i < 499; ++i) fields += "X-Fill: " + std::string(1990, 'f') + "\r\n";
  const std::string target = "GET /" + std::string(1040000, 't') + " HTTP/1.1\r\nHost: hostile\r\n";
  const std::string fieldLine = start + "X-Fill: " + std::string(1040000, 'l');
  const std::string redirect = "GET //" + std::string(1000000, 'r') + " HTTP/1.1\r\nHost: hostile\r\n\r\n";
  const std::string body = "POST /health HTTP/1.1\r\nHost: hostile\r\nContent-Length: 262143\r\n\r\n" +
                           std::string(131072, 'b');
  std::vector<Scenario> all;
  for (std::size_t peers : {300, 1000}) {
    all.push_back({peers == 300 ? "fields-300" : "fields-1000", peers, fields});
    all.push_back({peers == 300 ? "target-300" : "target-1000", peers, target});
    all.push_back({peers == 300 ? "field-line-300" : "field-line-1000", peers, fieldLine});
  }
  all.push_back({"unread-redirect-100", 100, redirect, 4096});
  all.push_back({"one-byte-10000", 10000, "G"});
  all.push_back({"half-sent-body-1000", 1000, body});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hostile SERVER_PID [SCENARIO...]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    for (const Scenario& scenario : scenarios()) std::printf("%s\n", scenario.name);
    return 0;
  }
  serverPid = static_cast<pid_t>(std::atoi(argv[1]));
  for (const Scenario& scenario : scenarios()) {
    bool wanted = argc == 2;
    for (int i = 2; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], scenario.name) == 0;
    if (wanted) run(scenario);
  }
  return 0;
}
