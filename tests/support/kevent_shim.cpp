// kqueue() and kevent() written on epoll, so that the kqueue poller runs, and
// is tested, on Linux. Built only in the kqueue-shim configuration.
//
// What it models, the way the kqueue poller relies on it or a change to that
// poller could come to rely on it (macOS, XNU, behaves so):
// - EVFILT_READ and EVFILT_WRITE added with EV_ADD | EV_CLEAR: edge-triggered.
//   A descriptor has one epoll registration (EPOLLET) holding the interests of
//   both filters; one epoll report turns into a read and/or a write kevent,
//   each with its own udata, as kqueue reports them. Adding a filter reports
//   the present readiness at once, as kqueue does (an epoll modify re-arms).
// - EV_DELETE of either filter; the registration goes when both have gone.
// - An event is checked again just before it is delivered, against the
//   socket as it is then (poll()), and dropped when the readiness has gone:
//   no stale readiness, even for a kevent that waited in the queue.
// - Queued events of a closed descriptor are dropped. The layer sees no
//   close(): it keeps each descriptor's file identity (device and inode) and,
//   at delivery, drops the events and the record of a descriptor that is no
//   longer open or now names another file.
// - EV_EOF: on the read kevent when the peer has shut down its sending side or
//   the socket has failed; on the write kevent when this side's sending is
//   shut down, by a local shutdown() of sending as well as by a hang-up or a
//   failure.
// - EV_EOF carries the socket's pending error in fflags (0 for a plain end of
//   stream). Linux cannot read a socket's error without clearing it: the layer
//   keeps it and reports it on every later EV_EOF of that descriptor, and the
//   owner's next call sees end of stream where macOS would report the error
//   to it once.
// - Failed changes: an EV_ERROR kevent carrying the errno in data while the
//   event list has room, and then no waiting at all, even in a call that was
//   to wait; with no room, -1 and errno at the first failure, the later
//   changes left undone.
// - The timeout: NULL blocks; a timespec is rounded up to whole milliseconds.
//   An interrupted wait returns -1 with errno EINTR. Reports dropped at
//   delivery (deleted meanwhile, or no longer ready) do not end the wait.
// - EVFILT_USER with EV_ADD | EV_CLEAR, NOTE_TRIGGER and EV_DELETE, one eventfd
//   per user event; triggers that come before the wait make one kevent.
// - A short event list: kevents that do not fit stay queued (one per
//   descriptor and filter) and come first from the next call.
// - Close of a descriptor, for changes: an EV_ADD of a number whose file has
//   changed starts afresh, queued kevents dropped, as kqueue would; an
//   EV_DELETE fails with EBADF or ENOENT as on kqueue and drops the record. A
//   closed queue's record goes when kqueue() hands out its number again.
// What it does not model: level-triggered filters (EV_ADD without EV_CLEAR
// fails with EINVAL), EV_ONESHOT, EV_DISPATCH, EV_ENABLE and EV_DISABLE,
// EV_RECEIPT, other filters (EINVAL), data counts (data is 0: neither bytes to
// read nor room to write), other fflags, low-water marks, regular files (epoll
// refuses them), and a descriptor closed while a duplicate keeps its file
// open, which goes on reporting, as epoll does.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/event.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

// Marks epoll's data word of a user event's eventfd; descriptors go plain.
constexpr std::uint64_t kUserTag = std::uint64_t{1} << 63;
constexpr int kMaxReports = 128;

struct Filter {
  bool on = false;
  void* udata = nullptr;
};

// Which file a descriptor number names: a closed number may come back for
// another file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `fd` names now; `open` is false when it names nothing.
FileIdentity identityOf(int fd, bool& open) {
  struct stat status {};
  open = ::fstat(fd, &status) == 0;
  return open ? FileIdentity{status.st_dev, status.st_ino} : FileIdentity{};
}

struct Watched {
  Filter read;
  Filter write;
  FileIdentity file;
  int error = 0;  // the socket error, once taken from the socket for fflags
  bool empty() const { return !read.on && !write.on; }
  Filter& of(int16_t filter) { return filter == EVFILT_READ ? read : write; }
};

struct UserEvent {
  int eventFd;
  void* udata;
};

struct Queue {
  std::unordered_map<int, Watched> watched;
  std::unordered_map<std::uintptr_t, UserEvent> users;
  std::deque<struct kevent> ready;
};

std::mutex& tableLock() {
  static std::mutex lock;
  return lock;
}

std::unordered_map<int, Queue>& queues() {
  static std::unordered_map<int, Queue> table;
  return table;
}

void forget(Queue& queue) {
  for (auto& [ident, user] : queue.users) ::close(user.eventFd);
  queue = Queue{};
}

void dropReady(Queue& queue, std::uintptr_t ident, bool descriptorFilters) {
  std::erase_if(queue.ready, [&](const struct kevent& e) {
    return e.ident == ident && (e.filter != EVFILT_USER) == descriptorFilters;
  });
}

// kqueue keeps one event per descriptor and filter, however often it fires.
void enqueue(Queue& queue, const struct kevent& event) {
  for (struct kevent& e : queue.ready) {
    if (e.ident == event.ident && e.filter == event.filter) {
      e.flags |= event.flags;
      e.udata = event.udata;
      return;
    }
  }
  queue.ready.push_back(event);
}

int registerInterest(int kq, int fd, bool registered, const Watched& wanted) {
  if (wanted.empty()) return ::epoll_ctl(kq, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
  epoll_event ev{};
  ev.events = EPOLLET | (wanted.read.on ? EPOLLIN | EPOLLRDHUP : 0u) |
              (wanted.write.on ? EPOLLOUT : 0u);
  ev.data.u64 = static_cast<std::uint64_t>(fd);
  return ::epoll_ctl(kq, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int changeDescriptor(int kq, Queue& queue, const struct kevent& change) {
  bool adding = (change.flags & EV_ADD) != 0;
  bool deleting = (change.flags & EV_DELETE) != 0;
  if (adding == deleting || (adding && (change.flags & EV_CLEAR) == 0)) return EINVAL;
  if (change.ident > INT_MAX) return EBADF;
  int fd = static_cast<int>(change.ident);
  bool open = false;
  FileIdentity file = identityOf(fd, open);
  auto found = queue.watched.find(fd);
  bool registered = found != queue.watched.end();
  if (registered && open && found->second.file != file) {
    // Closed since, and the number now names another file: begin again.
    queue.watched.erase(found);
    dropReady(queue, change.ident, true);
    registered = false;
  }
  Watched wanted = registered ? found->second : Watched{};
  wanted.file = file;
  if (deleting && !wanted.of(change.filter).on) return ENOENT;
  Filter next = adding ? Filter{true, change.udata} : Filter{};
  wanted.of(change.filter) = next;
  int failure = registerInterest(kq, fd, registered, wanted);
  if (failure == ENOENT && registered && adding) {
    // Closed since, and gone from epoll with it: begin again, as kqueue would.
    dropReady(queue, change.ident, true);
    wanted = Watched{};
    wanted.file = file;
    wanted.of(change.filter) = next;
    registered = false;
    failure = registerInterest(kq, fd, false, wanted);
  }
  if (failure != 0) {
    if (deleting && (failure == ENOENT || failure == EBADF)) {
      queue.watched.erase(fd);
      dropReady(queue, change.ident, true);
    }
    return failure;
  }
  if (deleting) {
    std::erase_if(queue.ready, [&](const struct kevent& e) {
      return e.ident == change.ident && e.filter == change.filter;
    });
  }
  if (wanted.empty()) {
    queue.watched.erase(fd);
  } else {
    queue.watched[fd] = wanted;
  }
  return 0;
}

int addUserEvent(int kq, Queue& queue, const struct kevent& change) {
  auto found = queue.users.find(change.ident);
  if (found != queue.users.end()) {
    found->second.udata = change.udata;
    return 0;
  }
  int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd < 0) return errno;
  epoll_event ev{};
  ev.events = EPOLLIN;  // level: the trigger is cleared by draining when it is reported
  ev.data.u64 = kUserTag | static_cast<std::uint64_t>(eventFd);
  if (::epoll_ctl(kq, EPOLL_CTL_ADD, eventFd, &ev) != 0) {
    int failure = errno;
    ::close(eventFd);
    return failure;
  }
  queue.users.emplace(change.ident, UserEvent{eventFd, change.udata});
  return 0;
}

int changeUserEvent(int kq, Queue& queue, const struct kevent& change) {
  if (change.flags & EV_DELETE) {
    auto found = queue.users.find(change.ident);
    if (found == queue.users.end()) return ENOENT;
    ::close(found->second.eventFd);  // leaves the epoll set with it
    queue.users.erase(found);
    dropReady(queue, change.ident, false);
    return 0;
  }
  if (change.flags & EV_ADD) {
    if ((change.flags & EV_CLEAR) == 0) return EINVAL;
    if (int failure = addUserEvent(kq, queue, change); failure != 0) return failure;
  }
  auto found = queue.users.find(change.ident);
  if (found == queue.users.end()) return ENOENT;
  if (change.fflags & NOTE_TRIGGER) {
    std::uint64_t one = 1;
    if (::write(found->second.eventFd, &one, sizeof one) < 0 && errno != EAGAIN) return errno;
  }
  return 0;
}

int change(int kq, Queue& queue, const struct kevent& change) {
  switch (change.filter) {
    case EVFILT_READ:
    case EVFILT_WRITE:
      return changeDescriptor(kq, queue, change);
    case EVFILT_USER:
      return changeUserEvent(kq, queue, change);
    default:
      return EINVAL;
  }
}

void translate(Queue& queue, const epoll_event& report) {
  if (report.data.u64 & kUserTag) {
    int eventFd = static_cast<int>(report.data.u64 & ~kUserTag);
    for (auto& [ident, user] : queue.users) {
      if (user.eventFd != eventFd) continue;
      std::uint64_t count;
      while (::read(eventFd, &count, sizeof count) > 0) {
      }
      enqueue(queue, {ident, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, user.udata});
    }
    return;
  }
  int fd = static_cast<int>(report.data.u64);
  auto found = queue.watched.find(fd);
  if (found == queue.watched.end()) return;  // deleted while the wait was ending
  const Watched& watched = found->second;
  std::uint32_t e = report.events;
  bool broken = (e & (EPOLLHUP | EPOLLERR)) != 0;
  auto ident = static_cast<std::uintptr_t>(fd);
  // EV_EOF and fflags are decided at delivery, from the socket as it is then.
  if (watched.read.on && (broken || (e & (EPOLLIN | EPOLLRDHUP)))) {
    enqueue(queue, {ident, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, watched.read.udata});
  }
  if (watched.write.on && (broken || (e & EPOLLOUT))) {
    enqueue(queue, {ident, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, watched.write.udata});
  }
}

// Whether this side can send no more: a send of nothing fails with EPIPE
// exactly then. Called only while no error is pending, which it would take.
bool sendingShutDown(int fd) {
  return ::send(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EPIPE;
}

// The socket's pending error, taken from it once and kept for later kevents.
int socketError(int fd, Watched& watched) {
  if (watched.error == 0) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) watched.error = error;
  }
  return watched.error;
}

// A descriptor's kevent checked against the socket as it is now, as kqueue
// runs the filter again before it delivers: false drops it.
bool stillReady(Queue& queue, struct kevent& event) {
  int fd = static_cast<int>(event.ident);
  auto found = queue.watched.find(fd);
  if (found == queue.watched.end()) return false;
  Watched& watched = found->second;
  bool open = false;
  if (identityOf(fd, open) != watched.file || !open) {
    // Closed: kqueue has dropped its filters and their events with it.
    dropReady(queue, event.ident, true);
    queue.watched.erase(found);
    return false;
  }
  pollfd state{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) return true;  // cannot tell: deliver as reported
  short now = state.revents;
  bool failed = (now & (POLLERR | POLLHUP)) != 0;
  bool eof = false;
  if (event.filter == EVFILT_READ) {
    if ((now & (POLLIN | POLLRDHUP)) == 0 && !failed) return false;
    eof = failed || (now & POLLRDHUP) != 0;
  } else {
    if ((now & POLLOUT) == 0 && !failed) return false;
    eof = failed || sendingShutDown(fd);
  }
  event.flags = static_cast<std::uint16_t>(EV_ADD | EV_CLEAR | (eof ? EV_EOF : 0));
  if (eof && (now & POLLERR)) socketError(fd, watched);
  event.fflags = eof ? static_cast<std::uint32_t>(watched.error) : 0u;
  return true;
}

int takeReady(Queue& queue, struct kevent* events, int capacity) {
  int taken = 0;
  while (taken < capacity && !queue.ready.empty()) {
    struct kevent event = queue.ready.front();
    queue.ready.pop_front();
    if (event.filter == EVFILT_USER || stillReady(queue, event)) events[taken++] = event;
  }
  return taken;
}

int toMilliseconds(const struct timespec* timeout) {
  if (timeout == nullptr) return -1;
  long long ms = timeout->tv_sec * 1000LL + (timeout->tv_nsec + 999999) / 1000000;
  return static_cast<int>(std::clamp(ms, 0LL, static_cast<long long>(INT_MAX)));
}

Queue* findQueue(int kq) {
  auto found = queues().find(kq);
  return found == queues().end() ? nullptr : &found->second;
}

// Applies the changes; -1 with errno, or the number of EV_ERROR kevents stored.
int applyChanges(int kq, Queue& queue, const struct kevent* changelist, int nchanges,
                 struct kevent* eventlist, int nevents) {
  int stored = 0;
  for (int i = 0; i < nchanges; ++i) {
    int failure = change(kq, queue, changelist[i]);
    if (failure == 0) continue;
    if (stored == nevents) {
      errno = failure;
      return -1;
    }
    eventlist[stored] = changelist[i];
    eventlist[stored].flags |= EV_ERROR;
    eventlist[stored].data = failure;
    ++stored;
  }
  return stored;
}

}  // namespace

int kqueue() {
  int kq = ::epoll_create1(EPOLL_CLOEXEC);
  if (kq < 0) return -1;
  std::lock_guard guard(tableLock());
  forget(queues()[kq]);  // a closed queue's record, if the number is used again
  return kq;
}

int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout) {
  {
    std::lock_guard guard(tableLock());
    Queue* queue = findQueue(kq);
    if (queue == nullptr) {
      errno = EBADF;
      return -1;
    }
    int stored = applyChanges(kq, *queue, changelist, nchanges, eventlist, nevents);
    if (stored != 0 || nevents <= 0) return stored;  // a failed change: no wait
    if (int taken = takeReady(*queue, eventlist, nevents); taken > 0) return taken;
  }
  // The wait runs unlocked, so that another thread's trigger can end it. One
  // report can make two kevents: asking for half as many keeps them in the list.
  // Reports whose readiness has gone by delivery are dropped and the wait goes
  // on, for as long as the timeout leaves.
  using Clock = std::chrono::steady_clock;
  const int timeoutMs = toMilliseconds(timeout);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int leftMs = timeoutMs;
    if (timeoutMs > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      leftMs = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    epoll_event reports[kMaxReports];
    int n = ::epoll_wait(kq, reports, std::min((nevents + 1) / 2, kMaxReports), leftMs);
    if (n < 0) return -1;
    std::lock_guard guard(tableLock());
    Queue* queue = findQueue(kq);
    if (queue == nullptr) {
      errno = EBADF;
      return -1;
    }
    for (int i = 0; i < n; ++i) translate(*queue, reports[i]);
    int taken = takeReady(*queue, eventlist, nevents);
    if (taken > 0 || n == 0 || leftMs == 0) return taken;
  }
}
