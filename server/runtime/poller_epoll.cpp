// Readiness poller on Linux: epoll, edge-triggered, with an eventfd for wake().
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "server/runtime/poller.h"

namespace vantrel {

Poller::~Poller() {
  // Both descriptors start at -1, so after an open() that failed part-way only those obtained are
  // closed.
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (fd_ >= 0) ::close(fd_);
}

const char* const Poller::kWaitCall = "epoll_wait";
const char* const Poller::kRegisterCall = "epoll_ctl";

PollerError Poller::open() {
  fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd_ < 0) return {"epoll_create1", errno};
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return {"eventfd", errno};
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: drained in wait()
  // The null token is how each() recognises a wake-up and knows to drain it.
  ev.data.ptr = nullptr;
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return {kRegisterCall, errno};
  return {};
}

int Poller::add(int fd, void* token) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = token;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Poller::watchWrites(int fd, void* token, bool on) {
  epoll_event ev{};
  // EPOLL_CTL_MOD replaces the whole mask, so the read flags are repeated here; it also checks
  // readiness afresh.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? EPOLLOUT : 0u);
  ev.data.ptr = token;
  return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void Poller::remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::drainWakes() {
  std::uint64_t count;
  // One read takes the whole count and zeroes it: after three wakes the first yields 3, the next
  // fails with EAGAIN, as EFD_NONBLOCK ensures, and ends the loop.
  while (::read(wakeFd_, &count, sizeof count) > 0) {
  }
}

void Poller::wake() {
  std::uint64_t one = 1;
  // If the counter is too full to add to, the descriptor is already readable, so the wake-up still
  // arrives.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace vantrel
