#include "platform/result.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "platform/io_error.h"
#include "platform/panic.h"

namespace zv {
namespace {

enum class Kind : uint8_t { kA, kB };

struct Pair {
  uint64_t a;
  uint32_t b;
};

// Plain sides keep a union beside a flag; sides that own memory keep a
// variant. Both must read back what they were given, copy and move whole,
// and refuse a read of the side they do not hold.
template <class R>
void check_both_sides(const typename R::value_type& v, const typename R::error_type& e) {
  R ok = v;
  R bad = make_unexpected(e);
  ASSERT_TRUE(ok.ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(*ok, v);
  EXPECT_EQ(bad.error(), e);

  R copied = bad;
  EXPECT_EQ(copied.error(), e);
  copied = ok;
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied.value(), v);
  R moved = std::move(copied);
  EXPECT_EQ(std::move(moved).value(), v);

  // Result asserts the side first; its storage refuses on its own too, in
  // every build.
  using Either = result_detail::Either<typename R::value_type, typename R::error_type>;
  Either holds_value(std::in_place_index<0>, v);
  Either holds_error(std::in_place_index<1>, e);
  std::string message;
  EXPECT_FALSE(catch_panic([&] { (void)holds_error.value(); }, &message));
  EXPECT_FALSE(catch_panic([&] { (void)holds_value.error(); }, &message));
  EXPECT_TRUE(catch_panic([&] { (void)holds_value.value(); }, &message));
}

TEST(Result, PlainAndOwningSidesHoldWhatTheyAreGiven) {
  static_assert(std::is_trivially_copyable_v<result_detail::Either<uint32_t, Kind>>);
  static_assert(!std::is_trivially_copyable_v<result_detail::Either<std::string, Kind>>);
  check_both_sides<Result<uint32_t, Kind>>(0xFFFFFFFFu, Kind::kB);
  check_both_sides<Result<int64_t, int64_t>>(-7, 7);  // the same type on both sides
  check_both_sides<Result<std::string, Kind>>(std::string(100, 'x'), Kind::kA);
  check_both_sides<Result<uint8_t, std::string>>(0, "gone");

  Result<Pair, Kind> p = Pair{1, 2};
  EXPECT_EQ(p->a, 1u);
  EXPECT_EQ(p->b, 2u);
  p = make_unexpected(Kind::kA);
  EXPECT_EQ(p.error(), Kind::kA);
}

#ifndef NDEBUG
// A value read from an error names the error, so that a test whose setup
// failed says why; a Result with no value side does the same.
TEST(Result, ValueOfAnErrorPanicsWithTheErrorsText) {
  Result<std::string, IoError> owning = make_unexpected(IoError(IoErrorKind::kStorageFull, "disk is full"));
  Result<uint32_t, Kind> plain = make_unexpected(Kind::kA);
  Result<void, IoError> bare = make_unexpected(IoError(IoErrorKind::kNotFound, "no such folder"));
  std::string message;
  EXPECT_FALSE(catch_panic([&] { (void)owning.value(); }, &message));
  EXPECT_NE(message.find("disk is full"), std::string::npos) << message;
  EXPECT_FALSE(catch_panic([&] { (void)std::move(owning).value(); }, &message));
  EXPECT_NE(message.find("disk is full"), std::string::npos) << message;
  EXPECT_FALSE(catch_panic([&] { (void)*plain; }, &message));
  EXPECT_NE(message.find("read as a value"), std::string::npos) << message;
  EXPECT_FALSE(catch_panic([&] { bare.value(); }, &message));
  EXPECT_NE(message.find("no such folder"), std::string::npos) << message;
}
#endif

TEST(Result, TryAndAssignPassTheErrorOn) {
  auto half = [](uint32_t x) -> Result<uint32_t, Kind> {
    if (x % 2) return make_unexpected(Kind::kB);
    return x / 2;
  };
  auto quarter = [&](uint32_t x) -> Result<uint32_t, Kind> {
    ZV_ASSIGN_OR_RETURN(uint32_t h, half(x));
    return half(h);
  };
  auto checked = [&](uint32_t x) -> Result<void, Kind> {
    ZV_TRY(quarter(x));
    return {};
  };
  EXPECT_EQ(*quarter(12), 3u);
  EXPECT_EQ(quarter(6).error(), Kind::kB);
  EXPECT_TRUE(checked(8).ok());
  EXPECT_EQ(checked(2).error(), Kind::kB);
}

}  // namespace
}  // namespace zv
