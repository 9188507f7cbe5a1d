// Opens COUNT kept-alive connections to 127.0.0.1:8080, makes one GET /health
// on each, then holds them idle for HOLD seconds so the benchmark can read the
// server's resident memory. Prints "ready COUNT" once all are idle.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/http_probe.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: idle_clients COUNT HOLD_SECONDS\n");
    return 2;
  }
  long count = strtol(argv[1], nullptr, 10);
  unsigned hold = unsigned(strtoul(argv[2], nullptr, 10));
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < rlim_t(count + 64)) {
    files.rlim_cur = std::min(files.rlim_max, rlim_t(count + 64));
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> open;
  open.reserve(size_t(count));
  for (long i = 0; i < count; ++i) {
    int fd = bench::connectToServer();
    if (fd < 0 || !bench::exchangeHealth(fd)) {
      fprintf(stderr, "idle_clients: connection %ld failed: %s\n", i, strerror(errno));
      return 1;
    }
    open.push_back(fd);
  }
  printf("ready %ld\n", count);
  fflush(stdout);
  sleep(hold);
}
