/*
 * Checks what each signal does to a process once the service's dispositions are installed.
 * Dispositions belong to the whole process and several cases are meant to kill it, so each runs in
 * a forked child: the child installs them, raises a signal, and the parent judges the wait status
 * and the captured standard error. Exiting with a status and dying of a signal are kept apart
 * throughout, because a parent process sees the difference.
 */
#include "server/process/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "logging/logger.h"
#include "tests/support/forked_child.h"

namespace vantrel {
namespace {

using test::ChildStderr;
using test::runInChild;

// Differs from the status 2 of a dump, so it can only mean that the child ran on past raise().
constexpr int kSurvived = 7;

TEST(SignalDispositions, CaughtSignalsHaveNoEffect) {
  const auto outcome = runInChild([] {
    installSignalDispositions();
    // raise() returns only after a handler has run, so the _exit() below is reached only if none
    // of these ended the process, as their default actions would.
    for (int number : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM}) raise(number);
    _exit(kSurvived);
  });
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status;
  EXPECT_EQ(WEXITSTATUS(outcome.status), kSurvived);
}

TEST(SignalDispositions, QuitAndAbortDumpAndExitWithStatusTwo) {
  const auto quit = runInChild([] {
    installSignalDispositions();
    raise(SIGQUIT);
    _exit(kSurvived);
  });
  const auto abortion = runInChild([] {
    installSignalDispositions();
    std::abort();
  });
  for (const auto& [outcome, heading] : {std::pair{quit, "SIGQUIT"}, std::pair{abortion, "SIGABRT"}}) {
    ASSERT_TRUE(outcome.ended);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << heading << " status " << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 2) << heading;
    // rfind() from position 0 matches only at the very start, so nothing may be printed before the
    // heading.
    EXPECT_EQ(outcome.stderrText.rfind(heading, 0), 0u) << outcome.stderrText;
  }
}

struct EndingCase {
  const char* name;
  int number;
  bool ignoredAtStart;
  bool blockedAtStart;
  bool endsProcess;
};

// An ignored SIGINT or SIGHUP stays ignored, while an ignored SIGTERM or SIGPIPE goes back to its
// default and ends the process. A blocked SIGTERM must be unblocked as well: otherwise raise()
// would leave it pending and the child would exit with kSurvived.
TEST(SignalDispositions, InterruptTerminationAndHangUpKeepTheirDefaultAction) {
  const EndingCase cases[] = {
      {"SIGINT", SIGINT, false, false, true},
      {"SIGTERM", SIGTERM, false, false, true},
      {"SIGHUP", SIGHUP, false, false, true},
      {"SIGINT ignored at start", SIGINT, true, false, false},
      {"SIGHUP ignored at start", SIGHUP, true, false, false},
      {"SIGTERM ignored at start", SIGTERM, true, false, true},
      {"SIGTERM blocked at start", SIGTERM, false, true, true},
      {"SIGPIPE ignored at start", SIGPIPE, true, false, true},
  };
  for (const EndingCase& c : cases) {
    const auto outcome = runInChild([&c] {
      // Done before the installation, to stand for what a process inherits from whoever started
      // it.
      if (c.ignoredAtStart) signal(c.number, SIG_IGN);
      if (c.blockedAtStart) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, c.number);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
      }
      installSignalDispositions();
      raise(c.number);
      _exit(kSurvived);
    });
    ASSERT_TRUE(outcome.ended) << c.name;
    if (c.endsProcess) {
      // Death must be by the signal itself; a handler that called exit would show up as WIFEXITED.
      ASSERT_TRUE(WIFSIGNALED(outcome.status)) << c.name << " status " << outcome.status;
      EXPECT_EQ(WTERMSIG(outcome.status), c.number) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(outcome.status)) << c.name << " status " << outcome.status;
      EXPECT_EQ(WEXITSTATUS(outcome.status), kSurvived) << c.name;
    }
    EXPECT_EQ(outcome.stderrText, "") << c.name;
  }
}

// The fatal line, under the service's dispositions, to a standard error
// that nobody reads.
TEST(Fatal, StandardErrorWithoutReaderEndsTheProcessByBrokenPipe) {
  const auto outcome = runInChild(
      [] {
        installSignalDispositions();
        fatal("listen tcp :8080: bind: address already in use");
      },
      ChildStderr::kBrokenPipe);
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status;
  // The write of the line raises SIGPIPE, so the process is gone before it can exit with fatal()'s
  // usual status 1.
  EXPECT_EQ(WTERMSIG(outcome.status), SIGPIPE);
}

}  // namespace
}  // namespace vantrel
