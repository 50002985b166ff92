// The crash tests' child harness: a child that falls silent is given up on
// and its threads are shown, rather than the parent waiting on it forever.
#include "platform/testing/child_process.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace zv::testing {
namespace {

constexpr const char* kEnv = "ZV_CHILD_PROCESS_TEST_CHILD";

// The child says "R" and then nothing, with a second thread asleep beside
// it, until it is killed.
const bool kChildRan = [] {
  if (const char* v = std::getenv(kEnv)) {
    const int fd = std::atoi(v);
    std::thread([] { for (;;) ::pause(); }).detach();
    say(fd, "R");
    for (;;) ::pause();
  }
  return false;
}();

TEST(ChildProcess, ASilentChildIsGivenUpOnWithItsThreadsShown) {
  ChildProcess c = spawn_self(kEnv, [](int fd) { return std::to_string(fd); });
  ASSERT_GE(c.pid, 0);
  char buf[64];
  std::string out;
  ssize_t r;
  while (out.find("R\n") == std::string::npos && (r = read_child(c, buf, sizeof(buf), 30'000)) > 0)
    out.append(buf, static_cast<size_t>(r));
  ASSERT_EQ(out, "R\n");
  // Both of its threads are shown, asleep once they reach their pauses.
  auto asleep = [](const std::string& states) {
    size_t threads = 0, sleeping = 0;
    for (size_t at = states.find("  thread "); at != std::string::npos; at = states.find("  thread ", at + 1)) {
      ++threads;
      if (states.compare(states.find(" state ", at), 9, " state S ") == 0) ++sleeping;
    }
    return threads == 2 && sleeping == 2;
  };
  std::string states = thread_states(c.pid);
  for (int i = 0; i < 10'000 && !asleep(states); ++i) {
    ::usleep(1000);
    states = thread_states(c.pid);
  }
  EXPECT_TRUE(asleep(states)) << states;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_child(c, buf, sizeof(buf), 200), -1);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("said nothing for 200 ms"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  thread " + std::to_string(c.pid) + " "), std::string::npos) << shown;
  // With a debugger at hand, and allowed to attach, the threads' stacks.
  if (std::system("command -v gdb > /dev/null 2>&1") == 0 &&
      shown.find("ptrace:") == std::string::npos) {
    EXPECT_NE(shown.find("pause"), std::string::npos) << shown;
  }

  const int status = kill_and_collect(c, out);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(out, "R\n");
}

}  // namespace
}  // namespace zv::testing
