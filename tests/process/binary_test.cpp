// The real binary, run in a private network namespace: what an operator sees
// of it on standard error, in its exit status and on port 8080.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <regex>
#include <thread>

#include "tests/support/process.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;
const std::string kBinary = VANTREL_BINARY;
// Matches the date, the time and the one space that ends the stamp; the message follows directly.
const char* const kLinePrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Each test needs port 8080 for itself, which the private network gives whatever the host is
// running. Where that network can't be had, the skip in SetUp also keeps the test body from
// running.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
  }
};


// Counts the entries of the process's fd directory, leaving out "." and "..". If the directory
// can't be opened the result is 0, which callers must treat as a failure.
int openDescriptors(pid_t pid) {
  int count = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(Binary, PortAlreadyTakenGivesOneFatalLineAndStatus1) {
  // The port has to be held before the child starts, or the child could bind it first and go on
  // serving.
  int holder = holdPort8080();
  ASSERT_GE(holder, 0);
  Child child(kBinary);
  ASSERT_TRUE(child.wait(kPatience));
  ::close(holder);
  ASSERT_TRUE(WIFEXITED(child.rawStatus()));
  EXPECT_EQ(WEXITSTATUS(child.rawStatus()), 1);
  EXPECT_EQ(child.standardOutput(), "");
  // regex_match must cover the whole text, so a second line or anything before the stamp fails the
  // test as well.
  EXPECT_TRUE(std::regex_match(child.standardError(),
                               std::regex(std::string(kLinePrefix) +
                                          "listen tcp :8080: bind: address already in use\n")))
      << child.standardError();
}

TEST_F(Binary, ServesIpv4AndIpv6LoopbackOnOneListenerAndIgnoresArguments) {
  // The arguments must neither keep the service from answering the usual probe nor draw a
  // complaint: both output streams are checked to be empty.
  Child child(kBinary, {"--port", "9999", "extra"});
  ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience)) << child.standardErrorSoFar();
  EXPECT_EQ(probeStatusLine("::1"), "HTTP/1.1 200 OK");
  EXPECT_EQ(child.standardOutput(), "");
  EXPECT_EQ(child.standardErrorSoFar(), "");
}

TEST_F(Binary, SignalsEndItOrNotAsTheyShould) {
  struct Case {
    int signal;
    bool survives;
    int exitStatus;  // when it exits; 0 when killed by the signal
  };
  // The default action of the first three signals would end the process, so surviving them shows
  // that the service deals with them itself.
  for (Case c : {Case{SIGUSR1, true, 0}, Case{SIGUSR2, true, 0}, Case{SIGALRM, true, 0},
                 Case{SIGTERM, false, 0}, Case{SIGINT, false, 0}, Case{SIGHUP, false, 0},
                 Case{SIGQUIT, false, 2}}) {
    SCOPED_TRACE(strsignal(c.signal));
    Child child(kBinary);
    ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience));
    child.signal(c.signal);
    if (c.survives) {
      // Without this wait the probe could be answered before the signal was delivered, and the
      // test would pass without showing anything.
      ASSERT_TRUE(waitUntilSignalTaken(child.pid(), c.signal, kPatience));
      EXPECT_EQ(probeStatusLine("127.0.0.1"), "HTTP/1.1 200 OK");
      EXPECT_EQ(child.standardErrorSoFar(), "");
      continue;
    }
    ASSERT_TRUE(child.wait(kPatience));
    // Zero doesn't mean a normal exit with status 0: the parent must see a death by that same
    // signal. SIGQUIT instead exits with 2 and leaves output on standard error.
    if (c.exitStatus == 0) {
      ASSERT_TRUE(WIFSIGNALED(child.rawStatus()));
      EXPECT_EQ(WTERMSIG(child.rawStatus()), c.signal);
      EXPECT_EQ(child.standardError(), "");
    } else {
      ASSERT_TRUE(WIFEXITED(child.rawStatus()));
      EXPECT_EQ(WEXITSTATUS(child.rawStatus()), c.exitStatus);
      EXPECT_NE(child.standardError(), "") << "a diagnostic dump is expected";
    }
    EXPECT_EQ(child.standardOutput(), "");
  }
}

TEST_F(Binary, RunningOutOfDescriptorsBacksOffAndRecovers) {
  Child child(kBinary);
  ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience));
  // The connection made by the probe above must be gone before counting; a descriptor closed later
  // would leave room for more than one new connection.
  ASSERT_TRUE(waitUntilOnlyListening(child.pid(), kPatience));
  int inUse = openDescriptors(child.pid());
  ASSERT_GT(inUse, 0);
  // The limit bounds descriptor numbers, not how many are open. With 0 to 7 in use, inUse is 8 and
  // a limit of 9 leaves just number 8 to hand out.
  rlimit limit{static_cast<rlim_t>(inUse + 1), static_cast<rlim_t>(inUse + 1)};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // The first connection takes the last descriptor; the others wait in the
  // backlog while accepting fails.
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) {
    int fd = socketForTests(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting succeeds even for peers the service can't accept, because the kernel completes
    // the handshake for a listening socket on its own.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    peers.push_back(fd);
  }
  // The delay doubles from 5ms and is capped at one second: after 640ms, doubling would give
  // 1280ms. The tenth line is due after nine waits, 1275ms up to the first "1s" line and 1000ms
  // more, well inside the deadline below.
  const std::vector<std::string> delays = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  auto deadline = std::chrono::steady_clock::now() + 3 * kPatience;
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = child.standardErrorSoFar();
    // Counting newlines means the ten lines are complete when the loop ends. If the deadline
    // passes first, the getline check below fails and prints the log.
    if (std::count(log.begin(), log.end(), '\n') >= static_cast<long>(delays.size())) break;
    std::this_thread::sleep_for(50ms);
  }
  std::istringstream lines(log);
  std::string line;
  for (const std::string& delay : delays) {
    ASSERT_TRUE(std::getline(lines, line)) << log;
    // The brackets are escaped because they are part of the address text. Matching starts at the
    // log's first line, so any earlier output would fail here too.
    EXPECT_TRUE(std::regex_match(line, std::regex(std::string(kLinePrefix) +
                                                  R"(http: Accept error: accept tcp \[::\]:8080: accept: too many open files; retrying in )" +
                                                  delay)))
        << line;
  }
  for (int fd : peers) ::close(fd);
  rlimit roomy{1024, 1024};
  ::prlimit(child.pid(), RLIMIT_NOFILE, &roomy, nullptr);
  EXPECT_TRUE(waitUntilServing("127.0.0.1", kPatience)) << "serving resumes once descriptors are free";
}

}  // namespace
}  // namespace vantrel::test
