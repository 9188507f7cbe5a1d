// The accept-retry line is the first line most runs of the service ever log,
// and it is written exactly when no descriptor is free. Reading the local
// time zone takes a descriptor, so the zone has to be known before then.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/scoped_time_zone.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = VANTREL_BINARY;
// Five and a half hours from UTC all year: no clock mistakes one for the other.
const char* const kZone = "Asia/Kolkata";

rlim_t firstFreeDescriptor(pid_t pid) {
  std::set<long> used;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') used.insert(std::strtol(entry->d_name, nullptr, 10));
    ::closedir(dir);
  }
  long fd = 0;
  while (used.count(fd)) ++fd;
  return static_cast<rlim_t>(fd);
}

int connectToService() {
  int fd = socketForTests(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LogTimeZone, AcceptRetryLineWrittenWithNoDescriptorFreeIsInLocalTime) {
  std::string why;
  if (!enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
  if (::access(("/usr/share/zoneinfo/" + std::string(kZone)).c_str(), R_OK) != 0)
    GTEST_SKIP() << "no zone file for " << kZone;
  ScopedTimeZone zone(kZone);
  Child child(kBinary);
  ASSERT_TRUE(waitUntilServing("127.0.0.1", 10s)) << child.standardErrorSoFar();
  ASSERT_TRUE(waitUntilOnlyListening(child.pid(), 10s));

  rlimit limit{};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = firstFreeDescriptor(child.pid());
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  int peer = connectToService();
  ASSERT_GE(peer, 0);

  std::string log;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    log = child.standardErrorSoFar();
  }
  ::close(peer);
  std::string line = log.substr(0, log.find('\n'));
  ASSERT_NE(line.find("too many open files"), std::string::npos) << log;

  std::tm stamp{};
  ASSERT_NE(::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr) << line;
  stamp.tm_isdst = -1;
  double off = std::difftime(std::mktime(&stamp), std::time(nullptr));
  EXPECT_LT(std::abs(off), 10.0) << "\"" << line << "\" is " << off << " s away from the local time in "
                                 << kZone;
}

}  // namespace
}  // namespace vantrel::test
