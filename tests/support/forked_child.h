#pragma once
// Runs a piece of code in a forked child, for behaviour that ends the process
// (exit statuses, signals), and collects what it wrote to standard error.
#include <functional>
#include <string>

namespace vantrel::test {

enum class ChildStderr {
  kCaptured,    // a pipe read by the parent until the child closes it
  kBrokenPipe,  // a pipe whose read end is closed before the child starts
};

struct ChildOutcome {
  bool ended = false;  // false when the child had to be killed after the bound
  int status = 0;      // as from waitpid
  std::string stderrText;
};

// The body runs in the child; if it returns, the child exits with status 0.
// The child gets up to `boundSeconds` (generous: only a hung child hits it).
ChildOutcome runInChild(const std::function<void()>& body, ChildStderr stderrMode = ChildStderr::kCaptured,
                        int boundSeconds = 20);

}  // namespace vantrel::test
