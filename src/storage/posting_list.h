// PostingList: the ids listed under one scalar value, in the order added (an
// id may repeat). Removing an id removes every occurrence of it. Most values
// are held by one node (a key, a payload, a timestamp): such a list keeps its
// id inline, in the 20 bytes the list takes, with no allocation at all. A
// list of two ids or more lives behind a pointer: a plain vector, which a
// removal scans. A long list removed from often also keeps per id a chain
// through the slots that hold it, so that a removal costs the id's own
// occurrences and not the list's length. The chains are built by removals
// only, once the scans have cost about what building them does, and each
// later removal first links the slots added since: adds never touch them,
// and a list only ever added to, or removed from a few times, has none.
// Removed slots of a chained list stay vacant until they outnumber the live
// ones, then the list is compacted in order; a list left with one id or none
// goes back inline. Only 4-byte aligned, so that its owner can pack a count
// beside it.
// Not thread-safe; the owner's lock guards it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/prefetch.h"
#include "src/foundation/node_id.h"

namespace zv {

class PostingList {
 public:
  PostingList() = default;
  PostingList(PostingList&& other) noexcept;
  PostingList& operator=(PostingList&& other) noexcept;
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;
  ~PostingList();

  void add(NodeId id);
  // Removes every occurrence of the id; an id not listed changes nothing.
  void remove(NodeId id);
  bool empty() const { return size() == 0; }
  size_t size() const;
  // Ask ahead for what an add will touch, a step at a time, each step
  // reading only what the one before asked for: the line of a long list's
  // own record (read from this list, whose line the caller asked for), then
  // the line its next id goes to (read from that record). Nothing for a
  // list of one id or none. prefetch_end reads the long list: only while
  // no removal can have let it go.
  void prefetch_long() const {
    if (form_ == kLong) prefetch_line(long_list());
  }
  void prefetch_end() const;
  // The live ids in the order added.
  std::vector<NodeId> ids() const;
  // The same ids, appended to `out`.
  void append_ids(std::vector<NodeId>* out) const;

 private:
  class Long;
  enum Form : uint32_t { kEmpty = 0, kOne = 1, kLong = 2 };

  NodeId one() const {
    NodeId id;
    std::memcpy(&id, word_, sizeof(id));
    return id;
  }
  void set_one(NodeId id) {
    std::memcpy(word_, &id, sizeof(id));
    form_ = kOne;
  }
  Long* long_list() const {
    Long* p;
    std::memcpy(&p, word_, sizeof(p));
    return p;
  }
  void set_long(Long* p) {
    std::memcpy(word_, &p, sizeof(p));
    form_ = kLong;
  }
  void release();

  // The one id (kOne) or the owned Long (kLong), unaligned.
  alignas(4) unsigned char word_[sizeof(NodeId)] = {};
  Form form_ = kEmpty;
};

static_assert(sizeof(PostingList) == 20 && alignof(PostingList) == 4);

}  // namespace zv
