// Gives every test of a test binary a time limit. A test that runs past it
// (a hang: no test here comes near it) has the stacks of all the binary's
// threads printed and the binary aborted, so that the run shows where the
// hang was instead of stopping at the runner's limit with nothing to go on.
// Linked into every test binary; test-only.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace zv::testing {
namespace {

constexpr unsigned kTestLimitSeconds = 300;
constexpr int kDebuggerSeconds = 60;

// The limit; "ZV_TEST_LIMIT_SECONDS" sets another (the watchdog's own test).
unsigned limit_seconds() {
  const char* v = std::getenv("ZV_TEST_LIMIT_SECONDS");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<unsigned>(n) : kTestLimitSeconds;
}

// This process's id as text, written before the first alarm is set: the
// handler may not allocate.
char pid_text[24];

// Runs on the alarm, in whatever state the hung process is in: only calls
// that are safe in a signal handler, then an abort.
void on_alarm(int) {
  static const char kSaid[] = "\n*** the test ran past its time limit; every thread's stack follows\n";
  (void)!::write(2, kSaid, sizeof(kSaid) - 1);
  // vfork: fork would take the allocator's locks, which the interrupted
  // thread may hold.
  const pid_t gdb = ::vfork();
  if (gdb == 0) {
    ::dup2(2, 1);
    ::execlp("gdb", "gdb", "-p", pid_text, "-batch", "-nx", "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int waited = 0; gdb > 0 && waited < 10 * kDebuggerSeconds; ++waited) {
    if (::waitpid(gdb, nullptr, WNOHANG) != 0) break;
    const timespec tenth{0, 100'000'000};
    ::nanosleep(&tenth, nullptr);
  }
  ::abort();
}

// Sets the alarm as each test starts and clears it as it ends.
class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(unsigned limit) : limit_(limit) {}

 private:
  void OnTestStart(const ::testing::TestInfo&) override { ::alarm(limit_); }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
  unsigned limit_;
};

const bool kWatching = [] {
  std::snprintf(pid_text, sizeof(pid_text), "%d", static_cast<int>(::getpid()));
  // The debugger is this process's child: let it attach where the kernel
  // lets only ancestors do so.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  ::sigaction(SIGALRM, &sa, nullptr);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit_seconds()));
  return true;
}();

}  // namespace
}  // namespace zv::testing
