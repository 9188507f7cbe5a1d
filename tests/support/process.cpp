/*
 * Runs a program as a child process and observes it from outside: its output through two pipes,
 * its end through waitpid, its descriptors and pending signals through /proc, its health over HTTP
 * on port 8080. The private network must be entered before a Child is made, since a process gets
 * its namespace at fork. Child collects output in strings that only grow, and its destructor stops
 * the process before it searches the error text for sanitizer reports.
 */
#include "tests/support/process.h"
#include "tests/support/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantrel::test {

namespace {

#if defined(__linux__)
bool writeFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // A file that did not open and a write the kernel refuses both show here; before the flush the
  // text may still sit in the stream's buffer.
  return static_cast<bool>(file.flush());
}

bool bringLoopbackUp() {
  int s = socketForTests(AF_INET, SOCK_DGRAM);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and IFF_UP is
  // added to them.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

bool enterOnce(std::string& why) {
  // Both ids are read before unshare: inside a new user namespace with no mapping yet, these calls
  // return the overflow id instead.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
  } else {
    // An ordinary user may create a network namespace only together with a user namespace that
    // grants the rights over it. The kernel refuses CLONE_NEWUSER to a process with several
    // threads, so this has to run before a test starts one.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
    // Without the right to set groups in the parent namespace, a process may write gid_map only
    // after setgroups is denied, so this comes first.
    writeFile("/proc/self/setgroups", "deny");
    // Each line reads: first id inside, first id outside, count. For uid 1000 it is "0 1000 1",
    // which makes that user root inside the namespace.
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      why = "cannot map the user into the new user namespace";
      return false;
    }
  }
  if (!bringLoopbackUp()) {
    why = "cannot bring up loopback in the private network namespace";
    return false;
  }
  return true;
}

#else
bool enterOnce(std::string& why) {
  why = "a private network namespace needs Linux";
  return false;
}
#endif

// A pipe whose two ends are not inherited by the child's exec.
bool closeOnExecPipe(int ends[2]) {
#if defined(__linux__)
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  if (::pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

}  // namespace

int socketForTests(int family, int type) {
  int fd = ::socket(family, type, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool enterPrivateNetwork(std::string& why) {
  // The statics make the attempt happen once; later calls repeat its answer and its reason, a
  // failure included. The string is declared first because enterOnce writes into it.
  static std::string reason;
  static const bool entered = enterOnce(reason);
  why = reason;
  return entered;
}

Child::Child(const std::string& path, const std::vector<std::string>& args) {
  int out[2], err[2];
  // With no pipes there is no fork: pid_ stays -1, and the destructor then has no child to stop.
  if (!closeOnExecPipe(out) || !closeOnExecPipe(err)) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Descriptors 1 and 2, made by dup2, lack the close-on-exec flag and so survive execv, while
    // the pipe ends themselves close. The argument pointers borrow from path and args, which live
    // on in the forked copy.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its write ends, or end of file would never come. The read ends are
  // non-blocking so that drain() returns when a pipe is empty but the child still runs.
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

// The undefined-behaviour sanitizer's messages say "runtime error:" without naming the tool, hence
// the second pattern.
bool holdsSanitizerReport(const std::string& standardError) {
  return standardError.find("Sanitizer") != std::string::npos ||
         standardError.find("runtime error:") != std::string::npos;
}

Child::~Child() {
  if (pid_ > 0) {
    // Stopping comes before the search, because a leak report is written only while the child
    // exits. For a child already reaped this returns at once, and the text gathered by wait() is
    // still searched.
    stop();
    if (!reportExpected_ && holdsSanitizerReport(errText_))
      ADD_FAILURE() << "a sanitizer reported on the child's standard error:\n" << errText_;
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool Child::stop() {
  // Once reaped, the pid may belong to another process, so no signal may be sent to it.
  if (reaped_) return true;
  // A leak check of a large heap takes a while under a sanitizer.
  constexpr std::chrono::seconds kPatience{60};
  ::kill(pid_, SIGTERM);
  if (wait(kPatience)) return true;
  ADD_FAILURE() << "the child did not end within " << kPatience.count()
                << " s of SIGTERM; its standard error so far:\n" << errText_;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
  drain(err_, errText_);
  return false;
}

void Child::signal(int sig) { ::kill(pid_, sig); }

bool Child::wait(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!reaped_) {
    // Draining on every pass keeps a talkative child from blocking on a full pipe, where it could
    // never reach its exit.
    drain(out_, outText_);
    drain(err_, errText_);
    pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    // Checked after waitpid, so even a patience of zero looks at the child once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what the child wrote between the last drain and its end; a pipe keeps its bytes after
  // the writer is gone.
  drain(out_, outText_);
  drain(err_, errText_);
  return true;
}

void Child::drain(int fd, std::string& into) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file, an empty pipe and an error all end the round; a later call goes on from there.
    if (n <= 0) return;
    into.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Child::standardOutput() {
  drain(out_, outText_);
  return outText_;
}

std::string Child::standardError() {
  drain(err_, errText_);
  return errText_;
}

std::string Child::standardErrorSoFar() { return standardError(); }

std::string probeStatusLine(const char* host) {
  int fd = connectTcp(host, 8080);
  if (fd < 0) return "";
  const char request[] = "GET /health HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
  std::string reply;
  char chunk[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence end the read, and whatever has arrived by then is used.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With no line end in the reply, find gives npos and the whole text is returned; an empty reply
  // stays empty.
  return reply.substr(0, reply.find("\r\n"));
}

bool waitUntilServing(const char* host, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  // The deadline is looked at only between probes, so a server that accepts but stays silent can
  // hold this beyond its patience.
  while (std::chrono::steady_clock::now() < deadline) {
    if (probeStatusLine(host) == "HTTP/1.1 200 OK") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool waitUntilOnlyListening(pid_t pid, std::chrono::milliseconds patience) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  auto sockets = [&] {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      std::error_code unreadable;
      // A socket's link reads like "socket:[12345]". A descriptor closed since the listing yields
      // an empty path and is not counted.
      if (std::filesystem::read_symlink(entry.path(), unreadable).string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
  };
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (sockets() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

namespace {

// Whether `signal` is set in the pending masks (thread and process) that
// /proc/<pid>/status lists as SigPnd and ShdPnd.
bool signalPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    // Both labels are seven characters long, and the rest is a hexadecimal mask in which signal n
    // is bit n - 1. SIGTERM, 15, is bit 14, so a mask of 4000 means it is pending.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    if (mask & (1ull << (signal - 1))) return true;
  }
  return false;
}

}  // namespace

// The signal must have been sent before this call, or "not pending" is true at once. A process
// whose status file is gone also counts as having taken it.
bool waitUntilSignalTaken(pid_t pid, int signal, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (signalPending(pid, signal)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int holdPort8080() {
  int fd = socketForTests(AF_INET6, SOCK_STREAM);
  // With IPV6_V6ONLY off, the one IPv6 socket holds the port for IPv4 too. Both options must be
  // set before bind to have an effect on it.
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // An earlier test's server may leave its closed connections in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  addr.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vantrel::test
