/*
 * Exercises the platform layer through its public calls, from checksums and text coding to files,
 * mappings, logging and panics. Tests that touch the disk each make their own TempDir. Many tests
 * are tables or sweeps, where the text streamed after an expectation names the row or offset that
 * failed. ASSERT_ stops a test where later lines depend on the result, while EXPECT_ lets it go
 * on. Log sinks are shared by the whole process, so a sink left installed by one test would upset
 * the one that expects none.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/checksum.h"
#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fill_message.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/log.h"
#include "platform/mmap.h"
#include "platform/panic.h"
#include "platform/thread_name.h"
#include "platform/random.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/temp_dir.h"
#include "platform/utf8.h"

namespace zv {
namespace {

TEST(Checksum, KnownValues) {
  // The well-known CRC-32C check value of these nine digits. It ties the result to the standard
  // polynomial, which comparing the code only with itself could not do.
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  // Continuation equals the one-shot value.
  EXPECT_EQ(crc32c("6789", 4, crc32c("12345", 5)), 0xE3069283u);
  Sha256Digest d = sha256("abc", 3);
  // The first and last bytes of the digest, so a reversed byte order would show.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  std::string data(10000, 'x');
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Xxh3Hasher128 h;
  // 3333 bytes are 52 stripes of 64 plus 5 bytes, so the hasher has to carry a partial stripe into
  // the second update.
  h.update(data.data(), 3333);
  h.update(data.data() + 3333, data.size() - 3333);
  EXPECT_EQ(h.digest(), xxh3_128(data));
  Xxh3Hasher64 h64;
  h64.update(data.data(), 17);
  h64.update(data.data() + 17, data.size() - 17);
  EXPECT_EQ(h64.digest(), xxh3_64(data.data(), data.size()));
  // After a reset the digest must equal that of empty input, which shows that nothing of the
  // earlier data lingers.
  h64.reset();
  EXPECT_EQ(h64.digest(), xxh3_64("", 0));
}

// The one-shot hash of a long input takes the processor's widest loop, the
// streaming hasher the default one: they must agree at every length around
// the short/long boundary, the stripe and block edges, and at any alignment.
TEST(Checksum, Xxh3LongInputsAgreeWithStreaming) {
  std::string data(9000, '\0');
  // i * 131 alone repeats every 256 bytes. The i >> 7 term shifts the pattern every 128 bytes, so
  // blocks read in the wrong order would change the hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
  // 240 is the longest input XXH3 treats as short, and 1024 bytes make one block with the default
  // secret. The largest case reads up to 7 + 8191 = 8198, inside the 9000-byte buffer.
  for (size_t len : {239, 240, 241, 255, 256, 1023, 1024, 1025, 4096, 4097, 8191}) {
    for (size_t at : {0, 1, 7}) {
      Xxh3Hasher128 h;
      h.update(data.data() + at, len);
      EXPECT_EQ(xxh3_128(data.data() + at, len), h.digest()) << "len " << len << " at " << at;
      Xxh3Hasher64 h64;
      h64.update(data.data() + at, len);
      EXPECT_EQ(xxh3_64(data.data() + at, len), h64.digest()) << "len " << len << " at " << at;
    }
  }
}

TEST(Coding, VarintRoundTripAndCaps) {
  struct Case { uint64_t v; size_t len; };
  // A varint byte carries seven bits of value: 127 fits one byte, 128 needs two, and 64 bits need
  // ten because nine hold only 63.
  for (Case c : {Case{0, 1}, Case{127, 1}, Case{128, 2}, Case{~0ull, 10}}) {
    std::string s;
    coding::put_varint(&s, c.v);
    ASSERT_EQ(s.size(), c.len) << c.v;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    uint64_t out = 0;
    ASSERT_EQ(coding::get_varint(&p, p + s.size(), &out), coding::VarintStatus::kOk);
    EXPECT_EQ(out, c.v);
  }
  // Eleven continuation bytes never decode; a 32-bit varint stops at 5 bytes.
  std::string bad(11, '\x80');
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bad.data());
  uint64_t out;
  EXPECT_EQ(coding::get_varint(&p, p + bad.size(), &out), coding::VarintStatus::kOverflow);
  std::string big;
  // 1 << 32 has 33 bits and still fits five bytes of seven bits. The 32-bit cap must therefore
  // notice the excess bits in the fifth byte, not just count bytes.
  coding::put_varint(&big, 1ull << 32);
  p = reinterpret_cast<const uint8_t*>(big.data());
  EXPECT_EQ(coding::get_varint(&p, p + big.size(), &out, 32), coding::VarintStatus::kOverflow);
  // p is set back to the start, since get_varint takes it by address and may have moved it.
  p = reinterpret_cast<const uint8_t*>(big.data());
  // Only two of the five bytes are offered, and both announce a further one, so the input ends too
  // soon rather than overflowing.
  EXPECT_EQ(coding::get_varint(&p, p + 2, &out), coding::VarintStatus::kTruncated);
  EXPECT_EQ(coding::zigzag_decode(coding::zigzag_encode(-5)), -5);
  // Zigzag puts small negative numbers among the small unsigned ones: -1 becomes 1 and -5 becomes
  // 9, so they stay short as varints.
  EXPECT_EQ(coding::zigzag_encode(-1), 1u);
}

TEST(FillMessage, PlaceholdersInOrderAndArgumentsVerbatim) {
  struct Case {
    std::string tmpl;
    // An initializer_list only refers to its elements. Initialising the local array with braces
    // keeps them alive as long as the array itself.
    std::initializer_list<std::string_view> args;
    std::string want;
  };
  const Case cases[] = {
      {"{} of {}", {"3", "4"}, "3 of 4"},
      {"{} and {}", {"only"}, "only and {}"},     // placeholders beyond the arguments stay
      {"no placeholder", {"x"}, "no placeholder"},
      {"{}{}", {"{}", "a"}, "{}a"},               // an argument holding "{}" is not refilled
      {"", {}, ""},
      {"{", {"x"}, "{"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(Env, ThreeStates) {
  ::setenv("ZV_PLATFORM_TEST_VAR", "h\xC3\xA9llo", 1);
  EXPECT_EQ(get_env("ZV_PLATFORM_TEST_VAR").text, "h\xC3\xA9llo");
  ::setenv("ZV_PLATFORM_TEST_VAR", "bad\xFF", 1);
  // The byte 0xFF never occurs in UTF-8. A variable that is set but undecodable must not look like
  // an absent one.
  EXPECT_EQ(get_env("ZV_PLATFORM_TEST_VAR").state, EnvValue::State::kNotUnicode);
  ::unsetenv("ZV_PLATFORM_TEST_VAR");
  EXPECT_EQ(get_env("ZV_PLATFORM_TEST_VAR").state, EnvValue::State::kAbsent);
  // These three bytes would decode to U+D800, which UTF-8 does not allow although the byte pattern
  // has the right shape.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

// The ASCII pass reads words, four at a time, with an overlapping last word,
// and is_valid_utf8 settles short ASCII texts by overlapping words: one
// stray byte (a high byte, a lone continuation byte) at any position of any
// length must still be placed, and a well-formed two-byte character or a NUL
// anywhere must still pass.
TEST(Utf8, StrayByteAtEveryPosition) {
  // With eight-byte words a round of four covers 32 bytes, so lengths up to 70 take in texts
  // shorter than a word, two whole rounds and the tails after them.
  for (size_t n = 1; n <= 70; ++n) {
    for (size_t at = 0; at < n; ++at) {
      // 0x80 differs from ASCII in the top bit alone and 0xFF has every bit set, so a test that
      // looks at the wrong bits misses at least one.
      for (char stray : {'\xFF', '\x80'}) {
        std::string bad(n, 'a');
        bad[at] = stray;
        std::optional<Utf8Fault> f = find_utf8_fault(bad);
        ASSERT_TRUE(f.has_value()) << n << " at " << at;
        EXPECT_EQ(f->valid_up_to, at) << n;
        EXPECT_FALSE(is_valid_utf8(bad)) << n << " at " << at;
      }
      // 0x7F and NUL are the two ends of the ASCII range; neither may be taken for a fault.
      std::string plain(n, '\x7F');
      plain[at] = '\0';
      EXPECT_TRUE(is_valid_utf8(plain)) << n << " at " << at;
      // At the last position there is no room for the second byte of the character.
      if (at + 1 < n) {
        std::string good(n, 'a');
        good[at] = '\xC3';
        good[at + 1] = '\xA9';
        EXPECT_FALSE(find_utf8_fault(good).has_value()) << n << " at " << at;
        EXPECT_TRUE(is_valid_utf8(good)) << n << " at " << at;
      }
    }
  }
}

// Every scalar value survives append and decode; ill-formed bytes decode as
// U+FFFD one byte at a time, so a walk always advances.
TEST(Utf8, CodePointWalk) {
  std::string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 form, so they cannot survive the round trip; one is tried
    // separately below.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    append_utf8(&one, cp);
    Utf8Char ch = decode_utf8_at(one, 0);
    ASSERT_EQ(ch.cp, cp);
    ASSERT_EQ(ch.len, one.size());
    // Taking every 97th code point keeps the joined text small while still mixing sequences of one
    // to four bytes.
    if (cp % 97 == 0) all += one;
  }
  EXPECT_TRUE(is_valid_utf8(all));
  // In order: two overlong forms, a surrogate, a value just above U+10FFFF, a four-byte sequence
  // cut short, a lone continuation byte, a byte that is never valid, and a lead byte with nothing
  // after it.
  for (const std::string& bad : {std::string("\xC0\x80"), std::string("\xE0\x80\x80"),
                                 std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
                                 std::string("\xF0\x9F\x98"), std::string("\x80"),
                                 std::string("\xFF"), std::string("\xC3")}) {
    Utf8Char ch = decode_utf8_at(bad, 0);
    EXPECT_EQ(ch.cp, kReplacementChar);
    EXPECT_EQ(ch.len, 1u);
  }
  std::string out;
  // A surrogate and a value past the last code point are each written as U+FFFD, which is EF BF
  // BD, so the output stays well formed.
  append_utf8(&out, 0xD800);
  append_utf8(&out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The ASCII runs are skipped many bytes at a time, and a short tail by one
// word that overlaps them: a bad byte or a cut-short sequence at any offset
// of a run (its last bytes too), and a valid sequence there, are each found
// exactly where they sit.
TEST(Utf8, FaultAtEveryOffsetOfAnAsciiRun) {
  for (size_t at = 0; at < 150; ++at) {
    std::string text(150, 'a');
    text[at] = '\xFF';
    const std::optional<Utf8Fault> bad = find_utf8_fault(text);
    ASSERT_TRUE(bad) << at;
    EXPECT_EQ(*bad, (Utf8Fault{at, 1})) << at;
    // E2 82 is the start of a three-byte character. More input could complete it, so the fault has
    // no length, unlike the 0xFF above, whose length is 1.
    const std::optional<Utf8Fault> cut = find_utf8_fault(std::string(at, 'a') + "\xE2\x82");
    ASSERT_TRUE(cut) << at;
    EXPECT_EQ(*cut, (Utf8Fault{at, std::nullopt})) << at;
    // The complete character takes the place of the bad byte. At offset 149 the second substr
    // starts at 150, the size of the text, which is allowed and gives an empty string.
    EXPECT_TRUE(is_valid_utf8(text.substr(0, at) + "\xE2\x82\xAC" + text.substr(at + 1))) << at;
  }
}

TEST(Files, ReadWriteAtomicAndErrors) {
  testing::TempDir dir;
  std::string path = fs::join(dir.path(), "a.bin");
  ASSERT_TRUE(fs::write_file_atomic(path, "hello").ok());
  EXPECT_EQ(*fs::read_file(path), "hello");
  // The second write meets an existing file, so it checks replacement rather than creation.
  ASSERT_TRUE(fs::write_file_atomic(path, "world!").ok());
  EXPECT_EQ(*fs::read_file(path), "world!");
  EXPECT_EQ(fs::list_dir(dir.path())->size(), 1u);  // no temporary left

  auto f = File::open_read(path);
  ASSERT_TRUE(f.ok());
  char buf[16];
  // The file holds the six bytes "world!", so ten cannot be read. A read that must be exact
  // reports this as an error instead of returning a short count.
  auto st = f->read_exact_at(buf, 10, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(st.error().message(), kShortReadMessage);

  auto missing = File::open_read(fs::join(dir.path(), "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::kNotFound);
  // ENOENT is 2 on Linux; the number has to appear in the message as well as in the kind.
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);

  auto again = File::create_new(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), IoErrorKind::kAlreadyExists);
}

TEST(Files, SequentialAppendLengthAndSync) {
  testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "s.bin");
  {
    auto f = File::create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all("abcdef").ok());
    EXPECT_EQ(*f->position(), 6u);
    // A positioned write: offset 1 turns "abcdef" into "aXYdef".
    ASSERT_TRUE(f->write_all_at("XY", 2, 1).ok());
    // Offset 4 of "aXYdef" is where "ef" starts, so the read below also shows that the cursor was
    // set as asked.
    EXPECT_EQ(*f->seek(4), 4u);
    char two[2];
    ASSERT_TRUE(f->read_exact(two, 2).ok());
    EXPECT_EQ(std::string(two, 2), "ef");
    ASSERT_TRUE(f->sync_data().ok());
    // Shrinking leaves "aXY", and growing to 5 must then add zeros rather than bring back the old
    // "de".
    ASSERT_TRUE(f->set_len(3).ok());  // shrink
    EXPECT_EQ(*f->size(), 3u);
    ASSERT_TRUE(f->set_len(5).ok());  // grow with zeros
    ASSERT_TRUE(f->sync_all().ok());
  }
  // The length is given because a string built from the literal alone would stop at the first NUL.
  EXPECT_EQ(*fs::read_file(path), std::string("aXY\0\0", 5));
  {
    OpenOptions append;
    append.write = true;
    append.append = true;
    auto f = File::open(path, append);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all("zz").ok());  // lands at the end whatever the cursor
  }
  EXPECT_EQ(*fs::read_file(path), std::string("aXY\0\0zz", 7));
}

// A chain the file system cannot make whole is refused before any folder of
// it is made; the room asked for below it counts against the path limit.
TEST(Files, DirectoryChainIsCheckedBeforeAnyFolderIsMade) {
  testing::TempDir dir;
  const std::string top = fs::join(dir.path(), "a");
  // Each step adds a slash and 200 characters, so the loop ends between 3700 and 3900, under
  // Linux's path limit of 4096. Two more names add 402 and reach at least 4102; a reserve of 500
  // reaches at least 4200.
  std::string long_path = top;
  while (long_path.size() < 3700) long_path = fs::join(long_path, std::string(200, 'd'));
  struct Case {
    const char* name;
    std::string path;
    size_t reserve;
  };
  const Case cases[] = {
      {"a name too long", fs::join(fs::join(top, std::string(300, 'b')), "c"), 0},
      {"a path too long", fs::join(fs::join(long_path, std::string(200, 'e')), std::string(200, 'f')), 0},
      {"no room below", long_path, 500},
  };
  for (const Case& c : cases) {
    // Rows without a reserve try to make the chain; the one with a reserve only asks whether it
    // could be made.
    IoStatus st = c.reserve == 0 ? fs::create_dir_all(c.path) : fs::check_dir_creatable(c.path, c.reserve);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().os_code(), ENAMETOOLONG) << c.name;
    // top is the first folder of every chain, so its absence shows that the refusal came before
    // any folder was made.
    EXPECT_FALSE(fs::exists(top)) << c.name;
  }
  // The same path passes without a reserve, so the last row failed because of the 500 bytes and
  // not because of the path itself.
  EXPECT_TRUE(fs::check_dir_creatable(long_path, 0).ok());
  // top now exists as a plain file, and a chain that runs through it must fail with ENOTDIR.
  ASSERT_TRUE(fs::write_file(top, "a file").ok());
  IoStatus under_file = fs::create_dir_all(fs::join(fs::join(top, "b"), "c"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().os_code(), ENOTDIR);
}

TEST(Files, DirectoriesRenameAndRemove) {
  testing::TempDir dir;
  const std::string deep = fs::join(fs::join(dir.path(), "a"), "b");
  ASSERT_TRUE(fs::create_dir_all(deep).ok());
  ASSERT_TRUE(fs::create_dir_all(deep).ok());  // idempotent
  EXPECT_TRUE(fs::is_dir(deep));
  const std::string x = fs::join(deep, "x"), y = fs::join(deep, "y");
  ASSERT_TRUE(fs::write_file(y, "old").ok());
  ASSERT_TRUE(fs::write_file(x, "new").ok());
  ASSERT_TRUE(fs::rename(x, y).ok());  // replaces the target
  EXPECT_EQ(*fs::read_file(y), "new");
  EXPECT_FALSE(fs::exists(x));
  ASSERT_TRUE(fs::write_file(fs::join(deep, "c"), "").ok());
  // "c" was created after "y" but is expected first, so the listing must come back in name order.
  EXPECT_EQ(*fs::list_dir(deep), (std::vector<std::string>{"c", "y"}));
  ASSERT_TRUE(fs::sync_dir(deep).ok());
  {
    // An open file stays named by its path until the path is removed or
    // names another file.
    File open = *File::open_read(y);
    EXPECT_TRUE(fs::names_file(y, open));
    EXPECT_FALSE(fs::names_file(fs::join(deep, "c"), open));
    ASSERT_TRUE(fs::remove_file(y).ok());
    EXPECT_FALSE(fs::names_file(y, open));
    // The open handle keeps the removed file's inode in use, so the new file at this path cannot
    // be given the same inode number and pass for the old one.
    ASSERT_TRUE(fs::write_file(y, "again").ok());
    EXPECT_FALSE(fs::names_file(y, open));
  }
  ASSERT_TRUE(fs::remove_file(y).ok());
  ASSERT_TRUE(fs::remove_dir_all(fs::join(dir.path(), "a")).ok());
  EXPECT_FALSE(fs::exists(deep));
}

// Drops the value and keeps the outcome, so that results of different types fit one table of
// IoStatus.
template <class T>
IoStatus status_of(IoResult<T> r) {
  if (r.ok()) return {};
  return make_unexpected(r.error());
}

TEST(Files, LinksSeenWithoutFollowingThem) {
  testing::TempDir dir;
  const std::string file = fs::join(dir.path(), "file");
  ASSERT_TRUE(fs::write_file(file, "x").ok());
  const std::string link = fs::join(dir.path(), "link");
  const std::string dangling = fs::join(dir.path(), "dangling");
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory of the test.
  ASSERT_TRUE(fs::create_symlink("file", link).ok());
  ASSERT_TRUE(fs::create_symlink("/nowhere/at/all", dangling).ok());
  EXPECT_TRUE(fs::is_symlink_entry(link));
  // The entry itself is examined, so a link whose target does not exist still counts as a link.
  EXPECT_TRUE(fs::is_symlink_entry(dangling));
  EXPECT_FALSE(fs::is_symlink_entry(file));
  EXPECT_FALSE(fs::is_symlink_entry(fs::join(dir.path(), "missing")));
  auto target = fs::read_link(dangling);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "/nowhere/at/all");
  const std::string long_target(300, 'a');  // longer than the first buffer
  ASSERT_TRUE(fs::create_symlink(long_target, fs::join(dir.path(), "long")).ok());
  auto long_read = fs::read_link(fs::join(dir.path(), "long"));
  ASSERT_TRUE(long_read.ok());
  EXPECT_EQ(*long_read, long_target);
  EXPECT_FALSE(fs::read_link(file).ok());

  // The temporary folder's own path may run through links, so the expected result is built from
  // its canonical form.
  auto canon_dir = fs::canonical_path(dir.path());
  ASSERT_TRUE(canon_dir.ok());
  // The "." component must vanish and the link must be replaced by the file it leads to.
  auto through_link = fs::canonical_path(fs::join(dir.path(), "./link"));
  ASSERT_TRUE(through_link.ok());
  EXPECT_EQ(*through_link, *canon_dir + "/file");
  EXPECT_FALSE(fs::canonical_path(dangling).ok());
  EXPECT_FALSE(fs::canonical_path(fs::join(dir.path(), "missing")).ok());
}

TEST(Files, UniqueTempFilesAreCreatedExclusively) {
  testing::TempDir dir;
  std::string a, b;
  // Both calls use the same folder and prefix, so only the part chosen by the function can keep
  // the names apart.
  auto fa = create_unique_temp(FileSystem::os(), dir.path(), ".x.", &a);
  auto fb = create_unique_temp(FileSystem::os(), dir.path(), ".x.", &b);
  ASSERT_TRUE(fa.ok() && fb.ok());
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::parent(a), dir.path());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(fs::file_name(a).rfind(".x.", 0), 0u);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));
}

TEST(Files, FailuresCarryTheOsText) {
  testing::TempDir dir;
  const std::string missing = fs::join(dir.path(), "missing");
  const std::string file = fs::join(dir.path(), "f");
  ASSERT_TRUE(fs::write_file(file, "x").ok());
  // The calls run while the table is being built, from top to bottom. The failed rename must leave
  // the file in place, because later rows rely on it.
  struct Case {
    const char* name;
    IoStatus status;
    IoErrorKind kind;
  } cases[] = {
      {"remove missing file", fs::remove_file(missing), IoErrorKind::kNotFound},
      {"rename missing", fs::rename(missing, file), IoErrorKind::kNotFound},
      {"create existing dir", fs::create_dir(dir.path()), IoErrorKind::kAlreadyExists},
      {"create_dir_all over a file", fs::create_dir_all(file), IoErrorKind::kAlreadyExists},
      {"list missing dir", status_of(fs::list_dir(missing)), IoErrorKind::kNotFound},
      {"sync missing dir", fs::sync_dir(missing), IoErrorKind::kNotFound},
      {"create_new existing", status_of(File::create_new(file)), IoErrorKind::kAlreadyExists},
      {"open missing", status_of(File::open_read(missing)), IoErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.name;
    EXPECT_EQ(c.status.error().kind(), c.kind) << c.name;
    EXPECT_NE(c.status.error().message().find("(os error "), std::string::npos) << c.name;
    // A number other than 0 marks an error that came from the OS, as opposed to one the platform
    // layer made up itself.
    EXPECT_NE(c.status.error().os_code(), 0) << c.name;
  }
}

TEST(Files, LockIsExclusive) {
  testing::TempDir dir;
  std::string path = fs::join(dir.path(), ".lock");
  auto a = FileLock::try_lock(path);
  ASSERT_TRUE(a.ok());
  // The second attempt comes from the same process. An ordinary POSIX record lock would be granted
  // again here, so the lock has to conflict between two separate opens.
  auto b = FileLock::try_lock(path);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), IoErrorKind::kWouldBlock);
  // Assigning over a destroys the lock it held, and that must be enough to release it.
  a = FileLock::try_lock(path + "2");  // drops the first lock
  EXPECT_TRUE(FileLock::try_lock(path).ok());
}

TEST(Files, MapFlushAndResidency) {
  testing::TempDir dir;
  std::string path = fs::join(dir.path(), "m.bin");
  auto f = File::create(path);
  ASSERT_TRUE(f.ok());
  // Reserved, not only sized: a write into a page of a sparse file the disk
  // has no room for kills the process (SIGBUS) instead of failing a check.
  ASSERT_TRUE(f->allocate(0, 3 * MemoryMap::page_size()).ok());
  auto m = MemoryMap::map_file(*f, true);
  ASSERT_TRUE(m.ok());
  m->data()[5] = 42;
  ASSERT_TRUE(m->flush().ok());
  // Only a lower bound is checked: the page just written should be in memory, while the other two
  // are up to the kernel.
  EXPECT_GE(*m->resident_pages(0, m->size()), 1u);
  EXPECT_TRUE(m->advise(0, m->size(), MapAdvice::kWillNeed).ok());
  char c;
  // Reading through the file descriptor shows that the store into the mapping reached the file.
  ASSERT_TRUE(f->read_exact_at(&c, 1, 5).ok());
  EXPECT_EQ(c, 42);
}

// A page the file cannot back (past its end here) is an error from
// prepare_write, where a write would be a SIGBUS; pages it can back are
// faulted in with their contents unchanged.
TEST(Files, PrepareWriteReportsPagesTheFileCannotBack) {
  testing::TempDir dir;
  const size_t page = MemoryMap::page_size();
  auto f = File::create(fs::join(dir.path(), "p.bin"));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->allocate(0, 3 * page).ok());
  ASSERT_TRUE(f->write_all_at("kept", 4, page).ok());
  auto m = MemoryMap::map_file(*f, true);
  ASSERT_TRUE(m.ok());
  // Covers the second and third pages; the second one already holds "kept".
  ASSERT_TRUE(m->prepare_write(page, 2 * page).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data() + page), 4), "kept");
  // The file shrinks to one page under a mapping of three, so the second page no longer has
  // anything behind it.
  ASSERT_TRUE(f->set_len(page).ok());
  auto beyond = m->prepare_write(page, 4);
  ASSERT_FALSE(beyond.ok());
  EXPECT_NE(beyond.error().message().find("could not back"), std::string::npos) << beyond.error().message();
  // The first page is still inside the file, so the failure concerns the range asked for and not
  // the whole mapping.
  EXPECT_TRUE(m->prepare_write(0, page).ok());
  auto read_only = MemoryMap::map(*f, 0, page, false);
  ASSERT_TRUE(read_only.ok());
  // Refused by the writable flag before the kernel is asked.
  EXPECT_FALSE(read_only->prepare_write(0, page).ok());
}

// Reservation grows a file (never shrinks it); on a disk without room it
// fails with a clear error and leaves the length and the bytes as they were.
TEST(Files, AllocateReservesOrFailsLeavingTheFileAlone) {
  testing::TempDir dir;
  auto f = File::create(fs::join(dir.path(), "a"));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all("abc").ok());
  ASSERT_TRUE(f->allocate(0, 8192).ok());
  EXPECT_EQ(*f->size(), 8192u);
  // 100 bytes lie within the 8192 already there, so the length must not move.
  ASSERT_TRUE(f->allocate(0, 100).ok());
  EXPECT_EQ(*f->size(), 8192u);
  EXPECT_EQ(fs::read_file(fs::join(dir.path(), "a"))->substr(0, 4), std::string("abc\0", 4));

  // The body reports problems as text, and the outcome tells them apart from a run that died. The
  // lambda has no declared return type, so each return must yield a std::string, hence the
  // explicit conversions.
  const testing::SmallDiskOutcome o = testing::run_on_small_disk(64 << 10, [](const std::string& d) {
    std::string problems;
    auto g = File::create(fs::join(d, "b"));
    if (!g.ok()) return "create: " + g.error().message();
    if (!g->write_all("kept").ok() || !g->allocate(0, 16 << 10).ok()) return std::string("small reservation failed");
    // 1 MiB cannot fit a 64 KiB disk, whereas the 16 KiB reserved before it does.
    auto big = g->allocate(0, 1 << 20);
    if (big.ok()) return std::string("1 MiB reserved on a 64 KiB disk");
    const std::string msg = big.error().message();
    if (msg.find("No space left on device") == std::string::npos && msg.find("File too large") == std::string::npos)
      problems += "unclear message: " + msg + "\n";
    // The length must still be the 16 KiB of the first reservation, with no part of the failed one
    // added.
    if (*g->size() != (16u << 10)) problems += "length moved to " + std::to_string(*g->size()) + "\n";
    char back[4];
    if (!g->read_exact_at(back, 4, 0).ok() || std::string(back, 4) != "kept") problems += "bytes lost\n";
    return problems;
  });
  EXPECT_EQ(o.died, "") << "on " << o.disk;
  EXPECT_EQ(o.problems, "") << "on " << o.disk;
}

TEST(ClockAndRandom, WallClockAndOsSource) {
  const auto sys_ms = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  // The two system clock readings enclose the calls under test. All values are cut down to whole
  // milliseconds, so equality is allowed at both ends.
  const uint64_t before = sys_ms();
  const uint64_t ms = now_ms();
  const uint64_t ns = now_ns();
  const uint64_t after = sys_ms();
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);
  EXPECT_LE(ns / 1'000'000, after);
  EXPECT_GE(ns / 1'000'000, before);
  const uint64_t m0 = monotonic_ns();
  sleep_ms(2);
  // Only the lower bound of 2 ms is checked, since a busy machine may sleep much longer.
  EXPECT_GE(monotonic_ns() - m0, 2'000'000u);

  // A large request is filled completely (getrandom may return it in parts).
  std::vector<unsigned char> big(1 << 20, 0);
  os_random_bytes(big.data(), big.size());
  size_t zeros = 0;
  for (unsigned char c : big) zeros += c == 0;
  // Of 1,048,576 random bytes about 4096 are zero, and the limit is 8192. The buffer starts as
  // zeros, so an unfilled stretch of a little over 4096 bytes would break it.
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
  // Two equal draws of 64 random bits are possible, but the odds are one in 2^64.
  EXPECT_NE(os_random_u64(), os_random_u64());
}

TEST(Panic, CaughtAtBoundaryAndLogged) {
  // Installed before the panic, because an event emitted while no sink exists is dropped.
  log::CaptureSink sink;
  std::string msg;
  EXPECT_FALSE(catch_panic([] { panic("broken invariant"); }, &msg));
  EXPECT_EQ(msg, "broken invariant");
  EXPECT_TRUE(sink.contains("broken invariant"));
}

TEST(Log, NothingRecordedWithoutSink) {
  EXPECT_FALSE(log::enabled(log::Level::kError));
  {
    log::CaptureSink sink(log::Level::kWarn);
    // The only sink starts at kWarn (3), so that is the threshold: kInfo (2) falls below it.
    EXPECT_TRUE(log::enabled(log::Level::kWarn));
    EXPECT_FALSE(log::enabled(log::Level::kInfo));
    // The preprocessor splits the braces at the comma into two macro arguments; __VA_ARGS__ joins
    // them again into one name and value pair.
    ZV_WARN("tervik::test", "careful", {"k", "v"});
    auto ev = sink.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].target, "tervik::test");
    EXPECT_EQ(ev[0].fields[0].second, "v");
  }
  // The sink's destructor has removed it, which puts the threshold back above kError.
  EXPECT_FALSE(log::enabled(log::Level::kError));
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST(ThreadName, SetAndReadBackOnTheThreadItself) {
  std::string seen;
  // A thread of its own takes the new name, so the thread running the tests keeps its name.
  std::thread t([&] {
    ASSERT_TRUE(set_current_thread_name("zv:a-rather-long-thread-name").ok());
    seen = current_thread_name().value();
  });
  // The join must come before seen is read; it makes the other thread's write visible here.
  t.join();
  // Linux keeps 15 characters and a terminating NUL, so the longer name is cut rather than
  // refused.
  EXPECT_EQ(seen, "zv:a-rather-lon");
}

TEST(Panic, CatchPanicCatchesAnythingThrown) {
  std::string message;
  // An int is no std::exception, so only the final catch-all can stop it, and it has no text to
  // pass on.
  EXPECT_FALSE(catch_panic([] { throw 42; }, &message));
  EXPECT_EQ(message, "unknown panic");
  EXPECT_FALSE(catch_panic([] { panic("broken"); }, &message));
  EXPECT_EQ(message, "broken");
  EXPECT_TRUE(catch_panic([] {}, &message));
}

}  // namespace
}  // namespace zv
