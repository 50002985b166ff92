#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/testing/one_processor.h"

namespace zv {
namespace {

constexpr uint32_t kFma = 1u << 12, kXsave = 1u << 26, kOsxsave = 1u << 27, kF16c = 1u << 29;
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16;
constexpr uint64_t kYmm = 0x6, kZmm = 0xE6;  // XCR0 bits 1,2 and 1,2,5,6,7
constexpr uint32_t kAll1 = kFma | kXsave | kOsxsave | kF16c;

TEST(CpuFeaturesTest, DecisionFromRegisters) {
  struct Case {
    const char* name;
    CpuidSnapshot regs;
    bool avx2, avx512f;
  } cases[] = {
      {"nothing", {0, 0, 0, 0}, false, false},
      {"everything", {13, kAll1, kAvx2 | kAvx512f, kZmm | 0x1}, true, true},
      {"max leaf below 7", {6, kAll1, kAvx2 | kAvx512f, kZmm}, false, false},
      {"avx2 only", {7, kXsave | kOsxsave, kAvx2, kYmm}, true, false},
      {"avx2 without os support", {7, kXsave | kOsxsave, kAvx2, 0x2}, false, false},
      {"avx2 without osxsave", {7, kXsave, kAvx2, kYmm}, false, false},
      {"avx2 without xsave", {7, kOsxsave, kAvx2, kYmm}, false, false},
      {"avx512 without zmm state", {7, kAll1, kAvx2 | kAvx512f, kYmm | 0x20 | 0x40}, true, false},
      {"avx512 without opmask", {7, kAll1, kAvx2 | kAvx512f, kYmm | 0x40 | 0x80}, true, false},
      {"avx512 without fma", {7, kAll1 & ~kFma, kAvx2 | kAvx512f, kZmm}, true, false},
      {"avx512 without f16c", {7, kAll1 & ~kF16c, kAvx2 | kAvx512f, kZmm}, true, false},
      {"avx512 without avx2 bit", {7, kAll1, kAvx512f, kZmm}, false, true},
  };
  for (const Case& c : cases) {
    CpuFeatures f = cpu_features_from(c.regs);
    EXPECT_EQ(f.avx2, c.avx2) << c.name;
    EXPECT_EQ(f.avx512f, c.avx512f) << c.name;
  }
}

TEST(SysinfoTest, MachineFiguresArePlausible) {
  EXPECT_GE(logical_processor_count(), 1u);
  auto mem = total_physical_memory_bytes();
  ASSERT_TRUE(mem.ok()) << mem.error().message();
  EXPECT_GE(*mem, uint64_t{64} << 20);
#if defined(__x86_64__)
  // The feature test must agree with the compiler's own probe.
  CpuFeatures f = detect_cpu_features();
  EXPECT_EQ(f.avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
  if (f.avx512f) {
    EXPECT_TRUE(__builtin_cpu_supports("avx512f"));
  }
#endif
}

// The usable count follows the calling thread's own affinity: all of the
// process's processors, then one once the thread is pinned to it.
TEST(SysinfoTest, UsableProcessorsFollowTheThreadsAffinity) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mine), &mine), 0);
  EXPECT_EQ(usable_processor_count(), static_cast<uint64_t>(CPU_COUNT(&mine)));
  EXPECT_LE(usable_processor_count(), logical_processor_count());
  uint64_t pinned = 0;
  ASSERT_TRUE(zv::testing::run_on_one_processor([&] { pinned = usable_processor_count(); }));
  EXPECT_EQ(pinned, 1u);
  // The other threads keep theirs.
  EXPECT_EQ(usable_processor_count(), static_cast<uint64_t>(CPU_COUNT(&mine)));
}

TEST(SysinfoTest, WorkingSetGrowsWhenMemoryIsTouched) {
  auto before = process_working_set_bytes();
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_GT(*before, 0u);
  constexpr size_t kBytes = size_t{64} << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 1, kBytes);
  auto after = process_working_set_bytes();
  ASSERT_TRUE(after.ok());
  EXPECT_GE(*after, *before + kBytes / 2);
  EXPECT_EQ(block[kBytes - 1], 1);
}

// The reading must follow the process it runs in: a forked child that
// touches memory sees its own working set grow, not its parent's figure.
TEST(SysinfoTest, WorkingSetAfterForkIsTheChilds) {
  ASSERT_TRUE(process_working_set_bytes().ok());  // this thread now holds a reading handle
  constexpr size_t kBytes = size_t{64} << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);  // untouched: not yet resident
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto before = process_working_set_bytes();
    std::memset(block.get(), 1, kBytes);
    auto after = process_working_set_bytes();
    const bool grew = before.ok() && after.ok() && *after >= *before + kBytes / 2;
    ::_exit(grew ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zv
