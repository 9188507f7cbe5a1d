// Start-up time of a server: from just before exec to its first 200 reply to
// GET /health on 127.0.0.1:8080, polled every 50 microseconds (a loop with no
// pause at all competes with the starting server and slows it measurably).
//   first_reply wait SECONDS            waits for a server that is already starting
//   first_reply start CPUS RUNS -- CMD  starts CMD (pinned to the comma list CPUS,
//                                       in its own process group) RUNS times and
//                                       prints each time in microseconds
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/http_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

bool pollUntilHealthy(Clock::time_point deadline) {
  while (!bench::answersHealth()) {
    if (Clock::now() > deadline) return false;
    usleep(50);
  }
  return true;
}

// The next start must not find the port still held by a dying process.
void waitUntilPortFree(Clock::time_point deadline) {
  for (;;) {
    int fd = bench::connectToServer();
    if (fd < 0 && errno == ECONNREFUSED) return;
    if (fd >= 0) close(fd);
    if (Clock::now() > deadline) return;
    usleep(1000);
  }
}

void pinTo(const char* cpuList) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = cpuList; *p != '\0';) {
    char* end;
    long cpu = strtol(p, &end, 10);
    if (end == p) break;
    CPU_SET(int(cpu), &set);
    p = *end == ',' ? end + 1 : end;
  }
  sched_setaffinity(0, sizeof set, &set);
}

int timeStarts(const char* cpuList, int runs, char** command) {
  for (int run = 0; run < runs; ++run) {
    auto started = Clock::now();
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      pinTo(cpuList);
      execvp(command[0], command);
      _exit(127);
    }
    bool up = pollUntilHealthy(started + std::chrono::seconds(5));
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    waitUntilPortFree(Clock::now() + std::chrono::seconds(2));
    if (!up) {
      fprintf(stderr, "first_reply: no 200 reply within 5 s\n");
      return 1;
    }
    printf("%lld\n", static_cast<long long>(elapsed.count()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "wait") == 0) {
    auto deadline = Clock::now() + std::chrono::milliseconds(long(atof(argv[2]) * 1000));
    return pollUntilHealthy(deadline) ? 0 : 1;
  }
  if (argc >= 6 && strcmp(argv[1], "start") == 0 && strcmp(argv[4], "--") == 0)
    return timeStarts(argv[2], atoi(argv[3]), argv + 5);
  fprintf(stderr, "usage: first_reply wait SECONDS | first_reply start CPUS RUNS -- CMD...\n");
  return 2;
}
