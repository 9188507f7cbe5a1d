#include "server/server.h"

#include <sched.h>
#include <unistd.h>

#include "server/process/accept_loop.h"
#include "server/conn/connection_task.h"
#include "server/runtime/memory_return.h"
#include "server/runtime/sanitizer.h"

namespace vantrel {

namespace {

int cpusAvailable() {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

Server::Server(const ServerSettings& settings) : settings_(settings) {}

Server::~Server() {
  stopLoops();
}

bool Server::open(NetError& error) {
  if (PollerError err = acceptLoop_.open(&Server::adoptConnection, this)) {
    error = NetError{"listen", "tcp", settings_.address, err.syscall, err.errnum};
    return false;
  }
  if (!listener_.open(settings_.address, error)) return false;
  return startLoops(error);
}

// One loop per CPU: the main thread's loop, which also runs the accept loop,
// and one thread for each further CPU. With a single CPU no thread is started
// and no connection crosses threads. A loop that cannot be opened fails the
// start, with its call and error: the service does not serve short of loops.
bool Server::startLoops(NetError& error) {
  int count = settings_.eventLoops > 0 ? settings_.eventLoops : cpusAvailable();
  mapLargeBlocksApart();
  loops_.push_back(nullptr);  // the main thread's loop
  for (int i = 1; i < count; ++i) {
    auto loop = std::make_unique<EventLoop>();
    if (PollerError err = loop->open(&Server::adoptConnection, this)) {
      error = NetError{"listen", "tcp", settings_.address, err.syscall, err.errnum};
      loops_.clear();
      return false;
    }
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_)
    if (loop) threads_.emplace_back([this, l = loop.get()] { runLoop(*l); });
  othersShare_ = loops_.size() >= 3 ? 2 : 1;
  return true;
}

// A loop whose wait fails can serve no connection of its own any more; the
// whole server ends with the failure rather than leave those stranded.
void Server::runLoop(EventLoop& loop) {
  if (PollerError err = loop.run())
    failed(NetError{"serve", "tcp", listener_.localAddress(), err.syscall, err.errnum});
}

void Server::failed(const NetError& error) {
  {
    std::lock_guard<std::mutex> hold(failureLock_);
    if (failure_.errnum == 0) failure_ = error;
  }
  acceptLoop_.stop();
}

void Server::adoptConnection(EventLoop& loop, int fd, void* server) {
  startConnection(loop, fd, *static_cast<Server*>(server)->settings_.handler);
}

// Round robin in which the main thread's loop, which also accepts, takes one
// hand-off per cycle and every other loop `othersShare_`. Measured with a new
// connection per request: an equal share is best at two CPUs, while from
// three on accepting alone keeps the main thread busy enough that a half
// share gives the most connections per second. A main loop that took no
// connections at all (a serving thread of its own even on one CPU) gave 27%
// fewer at one CPU, 43% fewer at two and 23% fewer at four
// (bench/results/accept-dealing.md): its share stays, and accepting is kept
// from waiting behind it by the loop, which dispatches the listener first.
EventLoop& Server::nextLoop() {
  std::size_t others = loops_.size() - 1;
  std::size_t cycle = others * othersShare_ + 1;
  std::size_t slot = nextLoop_;
  nextLoop_ = (nextLoop_ + 1) % cycle;
  if (slot == cycle - 1) return acceptLoop_;
  return *loops_[1 + slot % others];
}

NetError Server::run() {
  startAcceptLoop(
      acceptLoop_, listener_,
      [](int fd, void* self) { static_cast<Server*>(self)->nextLoop().adopt(fd); },
      [](const NetError& error, void* self) { static_cast<Server*>(self)->failed(error); }, this);
  if (PollerError err = acceptLoop_.run())
    failed(NetError{"accept", "tcp", listener_.localAddress(), err.syscall, err.errnum});
  std::lock_guard<std::mutex> hold(failureLock_);
  return failure_;
}

void Server::stop() { acceptLoop_.stop(); }

void Server::stopLoops() {
  for (auto& loop : loops_)
    if (loop) loop->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  loops_.clear();
}

NetError serve(const ServerSettings& settings) {
  // The server lives as long as the process: serve only returns on failure,
  // and the fatal exit that follows runs no clean-up.
  auto* server = new Server(settings);
  sanitizer::livesForever(server);
  NetError error;
  if (!server->open(error)) return error;
  return server->run();
}

}  // namespace vantrel
