// The floor of the load benchmark: the least an HTTP/1.1 responder on port 8080
// can do per request. It finds the end of each request head and writes one
// canned 200 reply; it parses nothing else. One thread per allowed core, each
// with its own SO_REUSEPORT listener and level-triggered epoll loop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes of "\r\n\r\n" already seen per descriptor, so a head split across
// reads still ends once. Descriptors are unique in the process, so one table
// serves every thread; untouched pages cost no memory.
uint8_t headTail[1 << 20];

struct CannedReply {
  time_t second = 0;
  std::string keep, close;
  void refresh() {
    time_t now = time(nullptr);
    if (now == second) return;
    second = now;
    char date[40];
    tm parts;
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &parts));
    keep = std::string("HTTP/1.1 200 OK\r\nDate: ") + date + "\r\nContent-Length: 0\r\n\r\n";
    close = std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: ") + date +
            "\r\nContent-Length: 0\r\n\r\n";
  }
};

int openListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
    perror("floor: listen :8080");
    _exit(1);
  }
  return fd;
}

// Appends one reply per completed head to `out`; true when the client asked
// to close (the new-connection load shape needs that and nothing more).
bool answerHeads(int fd, const char* data, size_t size, const CannedReply& reply, std::string& out) {
  static constexpr char kEnd[] = "\r\n\r\n";
  uint8_t matched = headTail[fd];
  size_t headStart = 0;
  for (size_t i = 0; i < size; ++i) {
    matched = data[i] == kEnd[matched] ? matched + 1 : (data[i] == '\r' ? 1 : 0);
    if (matched < 4) continue;
    matched = 0;
    bool close = memmem(data + headStart, i + 1 - headStart, "\r\nConnection: close", 19) != nullptr;
    out += close ? reply.close : reply.keep;
    if (close) return true;
    headStart = i + 1;
  }
  headTail[fd] = matched;
  return false;
}

void serveLoop(int cpu) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  sched_setaffinity(0, sizeof only, &only);
  int listener = openListener();
  int poll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{EPOLLIN, {.fd = listener}};
  epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event);
  CannedReply reply;
  std::string out;
  std::vector<char> buffer(64 * 1024);
  epoll_event ready[256];
  for (;;) {
    int count = epoll_wait(poll, ready, 256, -1);
    reply.refresh();
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int on = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          headTail[client] = 0;
          epoll_event clientEvent{EPOLLIN, {.fd = client}};
          epoll_ctl(poll, EPOLL_CTL_ADD, client, &clientEvent);
        }
        continue;
      }
      ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EAGAIN) continue;
      out.clear();
      bool close = got <= 0 || answerHeads(fd, buffer.data(), size_t(got), reply, out);
      // A reply that does not fit the socket at once ends the connection: the
      // floor never buffers, and the load generator reports it as an error.
      if (!out.empty() && write(fd, out.data(), out.size()) != ssize_t(out.size())) close = true;
      if (close) ::close(fd);
    }
  }
}

}  // namespace

int main() {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<std::thread> threads;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) threads.emplace_back(serveLoop, cpu);
  for (auto& thread : threads) thread.join();
}
