#include "platform/zeroed_pages.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zv {
namespace {

// Heap and mapped regions alike: zeroed, aligned, writable to the last byte,
// and their backing steps are what the memory gauge counts.
TEST(ZeroedPagesTest, SmallAndLargeRegionsAreZeroedAlignedAndWritable) {
  for (size_t bytes : {size_t{1}, size_t{4096}, (size_t{2} << 20) - 1, size_t{2} << 20,
                       (size_t{5} << 20) + 3}) {
    std::shared_ptr<std::byte> p = allocate_zeroed_pages(bytes);
    ASSERT_NE(p, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 64, 0u) << bytes;
    for (size_t i : {size_t{0}, bytes / 2, bytes - 1})
      EXPECT_EQ(p.get()[i], std::byte{0}) << bytes << " at " << i;
    for (size_t i : {size_t{0}, bytes / 2, bytes - 1}) p.get()[i] = std::byte{0x5a};
    EXPECT_EQ(p.get()[bytes - 1], std::byte{0x5a});
    EXPECT_EQ(zeroed_pages_step(bytes), bytes < (size_t{2} << 20) ? 1u : size_t{2} << 20);
  }
}

}  // namespace
}  // namespace zv
