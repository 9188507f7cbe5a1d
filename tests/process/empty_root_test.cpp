// The binary alone in an otherwise empty root directory, as in an image built
// from scratch: no loader, no libraries, no /etc, no /proc, no shell. It must
// serve /health there, as an unprivileged numeric user where the test may
// switch to one, and the health-check command beside it must pass there, and its log lines must take their zone from /etc/localtime
// when the root has one and be in UTC, with nothing said about it, when not.
// Only a static binary can run there; a dynamic one is skipped with a reason.
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "tests/support/process.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 10s;
const std::string kBinary = VANTREL_BINARY;
const std::string kProbe = VANTREL_PROBE_BINARY;
// The numeric user of the container image (Dockerfile).
constexpr const char* kUser = "65532:65532";

// True when the ELF file names a program interpreter, i.e. needs a loader.
bool needsLoader(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return true;
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return true;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<Elf64_Off>(i) * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return true;
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

// Real root may hand the service an unprivileged user; root inside a user
// namespace of one mapped user (the unprivileged case) has no other to give.
bool canSwitchUser() {
  std::ifstream map("/proc/self/uid_map");
  long inside = -1, outside = -1, count = 0;
  map >> inside >> outside >> count;
  return inside == 0 && outside == 0 && count > 65532;
}

long uidOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Uid:") {
      long uid = -1;
      status >> uid;
      return uid;
    }
  }
  return -1;
}


class EmptyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
    for (const std::string& binary : {kBinary, kProbe})
      if (needsLoader(binary))
        GTEST_SKIP() << binary << " is linked dynamically; the static preset runs this test";
    if (::access("/usr/sbin/chroot", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/chroot";
    char pattern[] = "/tmp/vantrel-root.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(kBinary, root_ / "vantrel");
    fs::copy_file(kProbe, root_ / "vantrel-probe");
    // The service must not see the test's zone: an image sets no TZ.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    ::unsetenv("TZ");
  }
  void TearDown() override {
    if (savedZone_) ::setenv("TZ", savedZone_->c_str(), 1);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // `command` started in the root, as the image's user where possible.
  std::vector<std::string> arguments(const char* command = "/vantrel") const {
    std::vector<std::string> args;
    if (canSwitchUser()) args.push_back(std::string("--userspec=") + kUser);
    args.push_back(root_.string());
    args.push_back(command);
    return args;
  }

  fs::path root_;
  std::optional<std::string> savedZone_;
};

TEST_F(EmptyRoot, ServesHealthAndPassesItsCheckWithNothingElse) {
  Child child("/usr/sbin/chroot", arguments());
  ASSERT_TRUE(waitUntilServing("127.0.0.1", kPatience)) << child.standardErrorSoFar();
  EXPECT_EQ(probeStatusLine("::1"), "HTTP/1.1 200 OK");
  if (canSwitchUser()) {
    EXPECT_EQ(uidOf(child.pid()), 65532);
  }

  Child probe("/usr/sbin/chroot", arguments("/vantrel-probe"));
  ASSERT_TRUE(probe.wait(kPatience));
  ASSERT_TRUE(WIFEXITED(probe.rawStatus()));
  EXPECT_EQ(WEXITSTATUS(probe.rawStatus()), 0) << probe.standardError();
  EXPECT_EQ(probe.standardError(), "");

  EXPECT_EQ(child.standardErrorSoFar(), "");
  EXPECT_EQ(child.standardOutput(), "");
}

TEST_F(EmptyRoot, LogLineTimeIsFromEtcLocaltimeOrElseUtc) {
  struct Case {
    const char* zone;  // copied to /etc/localtime in the root; null: none there
    long offsetSeconds;
  };
  // Five and a half hours from UTC all year: no clock mistakes one for the other.
  for (Case c : {Case{"Asia/Kolkata", 19800}, Case{nullptr, 0}}) {
    SCOPED_TRACE(c.zone ? c.zone : "no /etc/localtime");
    fs::remove_all(root_ / "etc");
    if (c.zone) {
      fs::path zoneFile = fs::path("/usr/share/zoneinfo") / c.zone;
      if (!fs::exists(zoneFile)) GTEST_SKIP() << "no zone file " << zoneFile;
      fs::create_directories(root_ / "etc");
      fs::copy_file(zoneFile, root_ / "etc/localtime");
    }
    int holder = holdPort8080();
    ASSERT_GE(holder, 0);
    Child child("/usr/sbin/chroot", arguments());
    ASSERT_TRUE(child.wait(kPatience));
    ::close(holder);
    std::time_t now = std::time(nullptr);
    ASSERT_TRUE(WIFEXITED(child.rawStatus())) << child.standardError();
    EXPECT_EQ(WEXITSTATUS(child.rawStatus()), 1);

    // One line and no other: a missing zone is not worth a word.
    const std::string log = child.standardError();
    std::smatch stamp;
    ASSERT_TRUE(std::regex_match(
        log, stamp,
        std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) listen tcp :8080: bind: address already in use\n)")))
        << log;
    std::tm fields{};
    ASSERT_NE(::strptime(stamp[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &fields), nullptr);
    double off = std::difftime(::timegm(&fields), now) - static_cast<double>(c.offsetSeconds);
    EXPECT_LT(std::abs(off), 10.0) << "\"" << stamp[1] << "\" is " << off << " s off";
  }
}

}  // namespace
}  // namespace vantrel::test
