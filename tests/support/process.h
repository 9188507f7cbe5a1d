#pragma once
// Running the real binary in a private network namespace, so that port 8080
// of the host is never touched.
#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::test {

// Moves this test process (and so every child it starts) into a network
// namespace of its own with loopback up. Once per process; false with a
// reason when the host does not allow it.
bool enterPrivateNetwork(std::string& why);

// Whether a sanitizer wrote a report (an error, a leak, undefined
// behaviour) into `standardError`.
bool holdsSanitizerReport(const std::string& standardError);

// A child still running when its Child goes is stopped by SIGTERM, as an
// operator stops the service, so that a sanitizer build runs its leak check
// on the way out; one that does not end then is a failure of the test, and
// killed. The whole of its standard error is kept, and a sanitizer report in
// it fails the test, unless the test expects one.
class Child {
 public:
  // Starts `path` with `args`; its standard output and error go to pipes.
  Child(const std::string& path, const std::vector<std::string>& args = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the child to end; false when it is still running after `patience`.
  bool wait(std::chrono::milliseconds patience);
  // A reference: macOS's wait-status macros take their argument's address.
  const int& rawStatus() const { return status_; }
  std::string standardOutput();
  std::string standardError();
  // Standard error read so far, without waiting for the child to end.
  std::string standardErrorSoFar();
  // Stops the child as the destructor does; false when it had to be killed.
  bool stop();
  // The test is about a sanitizer report: the destructor leaves it be.
  void expectSanitizerReport() { reportExpected_ = true; }

 private:
  void drain(int fd, std::string& into);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool reportExpected_ = false;
  std::string outText_;
  std::string errText_;
};

// A socket that the children started by Child do not inherit.
int socketForTests(int family, int type);

// A listener on port 8080 of every address, as another service holding the
// port would be; -1 when the port cannot be had.
int holdPort8080();

// Polls until a GET /health on host:8080 answers 200 (false after patience).
bool waitUntilServing(const char* host, std::chrono::milliseconds patience);
// Waits until the process `pid` holds no socket but its listener, and then
// one moment more, so that the tasks of the connections it served are gone.
// A test that takes the service's last descriptor calls it first: a
// sanitizer build's checks can need a descriptor of their own, the first
// time they meet a task's type.
bool waitUntilOnlyListening(pid_t pid, std::chrono::milliseconds patience);
// One GET /health on a new connection; the status line of the reply.
std::string probeStatusLine(const char* host);
// Polls until `signal`, sent to `pid`, is no longer pending there (it has
// been delivered or discarded); false after patience.
bool waitUntilSignalTaken(pid_t pid, int signal, std::chrono::milliseconds patience);

}  // namespace vantrel::test

#if !defined(__linux__)
// Only Linux changes another process's limits. The tests that do so need a
// Linux network namespace as well, and skip before they get here.
inline int prlimit(pid_t, int, const rlimit*, rlimit*) {
  errno = ENOSYS;
  return -1;
}
#endif
