/*
 * Forks a child whose standard error is a pipe, gathers that text until end of stream, then reaps
 * the child, killing it if it outlives the bound. One deadline, set after the fork, covers both
 * the reading and the wait. Reading comes first because a child blocked on a full pipe would never
 * exit.
 */
#include "tests/support/forked_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vantrel::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

int millisecondsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // Clamped at 0 because poll takes a negative timeout as no limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void readUntilClosed(int fd, SteadyClock::time_point deadline, std::string& out) {
  char buffer[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    out.append(buffer, static_cast<size_t>(got));
  }
}

bool waitUntil(pid_t child, SteadyClock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return true;
    if (done < 0 && errno != EINTR) return false;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ChildOutcome runInChild(const std::function<void()>& body, ChildStderr stderrMode, int boundSeconds) {
  ChildOutcome outcome;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return outcome;
  if (stderrMode == ChildStderr::kBrokenPipe) {
    // With no read end left in either process, a write to standard error raises SIGPIPE, or fails
    // with EPIPE where that is ignored.
    close(pipeEnds[0]);
    pipeEnds[0] = -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    if (pipeEnds[0] >= 0) close(pipeEnds[0]);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[1]);
    body();
    _exit(0);
  }
  // While the parent held a write end, its own read would never see end of stream.
  close(pipeEnds[1]);
  if (child < 0) {
    if (pipeEnds[0] >= 0) close(pipeEnds[0]);
    return outcome;
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(boundSeconds);
  if (pipeEnds[0] >= 0) {
    readUntilClosed(pipeEnds[0], deadline, outcome.stderrText);
    close(pipeEnds[0]);
  }
  outcome.ended = waitUntil(child, deadline, outcome.status);
  if (!outcome.ended) {
    kill(child, SIGKILL);
    waitpid(child, &outcome.status, 0);
  }
  return outcome;
}

}  // namespace vantrel::test
