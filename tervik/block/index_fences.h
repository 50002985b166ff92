// Eight key bytes of every entry of a pinned index block (the first eight
// after the head that all its keys share), packed big-endian into one dense
// array, so that a point read narrows its binary
// search there before it compares whole keys inside the block. Built once
// when a table pins its index; immutable and safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervik/block/block.h"

namespace tervik {

// The entries [lo, hi) of an index block whose keys may equal a sought key in
// their first eight bytes: every entry before lo has a smaller key, every
// entry from hi on a larger one.
struct FenceRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

class IndexFences {
 public:
  // The fences of an index block, or none when the block is not one a point
  // read could search quickly throughout (a damaged or unusual entry): the
  // read then searches the whole block as before and meets the same fault.
  static std::optional<IndexFences> build(const Block& block);

  // Where the entries whose keys could order equal to `key` lie.
  FenceRange narrow(std::string_view key) const;
  // narrow() of every key into out[i] (as large as keys). The searches take
  // their steps side by side, each step's reads asked for together, so that
  // a batch of point reads waits on its misses at once, not key after key.
  void narrow_many(std::span<const std::string_view> keys, std::span<FenceRange> out) const;

  size_t size() const { return fences_.size(); }

 private:
  IndexFences(std::string head, std::vector<uint64_t> fences)
      : head_(std::move(head)), fences_(std::move(fences)) {}

  // The eight bytes of a key after the shared head, big-endian, zero-padded:
  // for keys that start with the head, numeric order of two fences is the
  // bytewise order of the keys wherever the fences differ.
  uint64_t fence_of(std::string_view key) const;
  // The range of a key whose fence is `f`, its lower end `lo` found: the
  // upper end looked for from there, where it nearly always is.
  FenceRange range_from(uint32_t lo, uint64_t f) const;

  std::string head_;  // the bytes every key of the block starts with
  std::vector<uint64_t> fences_;
};

}  // namespace tervik
