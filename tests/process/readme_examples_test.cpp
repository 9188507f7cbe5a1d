// The examples an operator copies from README.md, run against the real binary
// in a private network namespace: every "$ curl" line of a console block must
// print what the README shows under it, the Docker health check must pass
// while the service runs and fail when nothing listens, and the recipe for
// the image's own health check must be the one the Dockerfile declares. And
// the commands the documents give: the README's test command is the one CI
// runs, and no build command runs an unbounded number of jobs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;
constexpr auto kCommandPatience = 20s;
const std::string kBinary = VANTREL_BINARY;
const std::string kProbe = VANTREL_PROBE_BINARY;

std::filesystem::path sourcePath(const char* name) {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / name;
}

std::filesystem::path readmePath() { return sourcePath("README.md"); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct ShellExample {
  std::string command;
  std::string shownOutput;
};

// Lines that start with "$ " inside fenced blocks are commands; the lines up
// to the next command or the end of the block are what the README says they
// print.
std::vector<ShellExample> shellExamples(const std::string& readme) {
  std::vector<ShellExample> examples;
  std::istringstream lines(readme);
  std::string line;
  bool inFence = false;
  bool collecting = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      inFence = !inFence;
      collecting = false;
    } else if (inFence && line.rfind("$ ", 0) == 0) {
      examples.push_back({line.substr(2), ""});
      collecting = true;
    } else if (collecting) {
      examples.back().shownOutput += line + "\n";
    }
  }
  return examples;
}

// The command after "CMD " in the Dockerfile's HEALTHCHECK.
std::string dockerHealthcheck(const std::string& readme) {
  std::smatch match;
  static const std::regex cmd(R"(\n\s*CMD (curl [^\n]*)\n)");
  return std::regex_search(readme, match, cmd) ? match[1].str() : std::string();
}

// What a reader compares by eye: line breaks without CR, and any well-formed
// Date value as a placeholder (a malformed one is left alone, so it shows).
std::string comparable(std::string text) {
  std::erase(text, '\r');
  static const std::regex date(R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  text = std::regex_replace(text, date, "Date: <now>");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct CommandResult {
  bool finished = false;
  int exitStatus = -1;
  std::string output;
  std::string errors;
};

CommandResult runShell(const std::string& command) {
  Child shell("/bin/sh", {"-c", command});
  CommandResult result;
  result.finished = shell.wait(kCommandPatience);
  if (result.finished && WIFEXITED(shell.rawStatus())) result.exitStatus = WEXITSTATUS(shell.rawStatus());
  result.output = shell.standardOutput();
  result.errors = shell.standardError();
  return result;
}

class ReadmeExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
    if (runShell("command -v curl").exitStatus != 0) GTEST_SKIP() << "curl is not installed on this host";
    readme_ = readFile(readmePath());
    ASSERT_FALSE(readme_.empty()) << "cannot read " << readmePath();
  }

  void startService() {
    service_ = std::make_unique<Child>(kBinary);
    ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience))
        << "vantrel does not answer on 127.0.0.1:8080 within 10 s; its standard error: "
        << service_->standardErrorSoFar();
  }

  std::string readme_;
  std::unique_ptr<Child> service_;
};

TEST_F(ReadmeExamples, EveryCurlCommandPrintsWhatTheReadmeShows) {
  std::vector<ShellExample> examples = shellExamples(readme_);
  std::erase_if(examples, [](const ShellExample& e) { return e.command.rfind("curl ", 0) != 0; });
  ASSERT_FALSE(examples.empty()) << "no \"$ curl\" examples found in " << readmePath();
  ASSERT_NO_FATAL_FAILURE(startService());

  for (const ShellExample& example : examples) {
    SCOPED_TRACE(example.command);
    CommandResult result = runShell(example.command);
    ASSERT_TRUE(result.finished) << "still running after 20 s";
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(comparable(result.output), comparable(example.shownOutput));
  }
}

TEST_F(ReadmeExamples, DockerHealthcheckPassesSilentlyWhileServing) {
  const std::string healthcheck = dockerHealthcheck(readme_);
  ASSERT_EQ(healthcheck, "curl -fsS http://127.0.0.1:8080/health || exit 1");
  ASSERT_NO_FATAL_FAILURE(startService());

  CommandResult result = runShell(healthcheck);
  ASSERT_TRUE(result.finished) << "still running after 20 s";
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "");
}

TEST_F(ReadmeExamples, DockerHealthcheckFailsWhenNothingListens) {
  const std::string healthcheck = dockerHealthcheck(readme_);
  ASSERT_FALSE(healthcheck.empty()) << "no HEALTHCHECK ... CMD curl line in " << readmePath();

  CommandResult result = runShell(healthcheck);
  ASSERT_TRUE(result.finished) << "still running after 20 s";
  EXPECT_EQ(result.exitStatus, 1);
}

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST_F(ReadmeExamples, ProbeRecipeIsTheImagesAndItsFailureLineIsReal) {
  std::istringstream dockerfile(readFile(sourcePath("Dockerfile")));
  std::string healthcheck;
  for (std::string line; std::getline(dockerfile, line);)
    if (line.rfind("HEALTHCHECK ", 0) == 0) healthcheck = line;
  ASSERT_NE(healthcheck.find("CMD [\"/vantrel-probe\"]"), std::string::npos) << healthcheck;
  EXPECT_TRUE(hasLine(readme_, healthcheck)) << "the README does not show the Dockerfile's " << healthcheck;

  CommandResult result = runShell(kProbe);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_FALSE(result.errors.empty());
  std::string line = result.errors.substr(0, result.errors.size() - 1);
  EXPECT_TRUE(hasLine(readme_, "    " + line)) << "the README does not show the line " << line;
}

TEST(ReadmeCommands, TheTestCommandIsTheOneCiRuns) {
  const std::string readme = readFile(readmePath());
  const std::string ci = readFile(sourcePath(".ci/run"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(ci, match, std::regex("readme_test_command\\(\\) \\{\n +([^\n]+)\n\\}")))
      << "no readme_test_command() of one line in .ci/run";
  const std::string command = match[1].str();
  // A code block, at the top level or inside a list item.
  EXPECT_TRUE(hasLine(readme, "    " + command) || hasLine(readme, "      " + command))
      << "README.md does not give CI's test command as a command line: " << command;
}

// A bare -j starts as many compilers as there are sources: on a small
// machine that is more memory than it has.
TEST(ReadmeCommands, EveryParallelBuildIsBounded) {
  for (const char* document : {"README.md", "docs/development.md", "bench/README.md", "tests/fuzz/README.md"}) {
    const std::filesystem::path path = sourcePath(document);
    if (!std::filesystem::exists(path)) continue;
    const std::string text = readFile(path);
    std::smatch match;
    EXPECT_FALSE(std::regex_search(text, match, std::regex("(cmake|make|ninja)[^\n]* -j( |\n|$)")))
        << document << ": an unbounded -j in: " << match.str();
  }
}

}  // namespace
}  // namespace vantrel::test
