// The watchdog every test binary carries: a test that hangs past the limit
// aborts the binary with every thread's stack shown.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zv::testing {
namespace {

constexpr const char* kHangEnv = "ZV_WATCHDOG_TEST_HANG";

// Hangs, with a second thread asleep beside it, when the test below runs
// this binary for it; skipped otherwise.
TEST(WatchdogChild, Hangs) {
  if (std::getenv(kHangEnv) == nullptr) GTEST_SKIP() << "run by WatchdogTest only";
  std::thread([] { for (;;) ::pause(); }).detach();
  for (;;) ::pause();
}

TEST(WatchdogTest, AHungTestAbortsWithEveryThreadsStack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv(kHangEnv, "1", 1);
    ::setenv("ZV_TEST_LIMIT_SECONDS", "1", 1);
    char* const argv[] = {const_cast<char*>("watchdog-child"),
                          const_cast<char*>("--gtest_filter=WatchdogChild.Hangs"), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << out;
  EXPECT_EQ(WTERMSIG(status), SIGABRT) << out;
  EXPECT_NE(out.find("ran past its time limit"), std::string::npos) << out;
  if (std::system("command -v gdb > /dev/null 2>&1") == 0 && out.find("ptrace:") == std::string::npos) {
    // Both threads' stacks, the hung test's among them.
    EXPECT_NE(out.find("Thread 2"), std::string::npos) << out;
    EXPECT_NE(out.find("WatchdogChild_Hangs"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zv::testing
