#include "src/backends/in_memory_backend.h"

#include <algorithm>
#include <mutex>

#include "platform/panic.h"
#include "src/backends/key_order.h"

namespace zv {

namespace {

// Reads one prefix from a snapshot of a partition, holding no lock between
// calls. The snapshot is dropped under the backend's lock, so a writer that
// then finds a node unshared changes it only after our last read of it.
class SnapshotPrefixIter final : public PrefixIter {
 public:
  // Starts at the prefix, or past `after` when it is given and sorts after
  // the prefix's start.
  SnapshotPrefixIter(std::shared_ptr<std::shared_mutex> mu, SnapshotTree::Snapshot root,
                     std::string_view prefix, std::optional<std::string_view> after = std::nullopt)
      : mu_(std::move(mu)), root_(std::move(root)), cursor_(root_.get()), prefix_(prefix) {
    if (after && *after >= prefix_) {
      cursor_.seek(*after);
      if (cursor_.valid() && cursor_.key() == *after) cursor_.next();
    } else {
      cursor_.seek(prefix_);
    }
  }
  ~SnapshotPrefixIter() override {
    std::shared_lock lock(*mu_);
    root_.reset();
  }

  std::optional<ZolvaResult<KvPair>> next() override {
    if (!cursor_.valid() || !cursor_.key().starts_with(prefix_)) return std::nullopt;
    KvPair kv{std::string(cursor_.key()), std::string(cursor_.value())};
    cursor_.next();
    return ZolvaResult<KvPair>(std::move(kv));
  }

  // The snapshot's nodes never change, so views into them outlive the step.
  std::optional<ZolvaResult<View>> next_view() override {
    if (!cursor_.valid() || !cursor_.key().starts_with(prefix_)) return std::nullopt;
    const View view{cursor_.key(), cursor_.value()};
    cursor_.next();
    return ZolvaResult<View>(view);
  }

 private:
  std::shared_ptr<std::shared_mutex> mu_;
  SnapshotTree::Snapshot root_;
  SnapshotTree::Cursor cursor_;
  std::string prefix_;
};

// Holds a snapshot of a partition for the views a batch read handed out;
// dropped under the backend's lock, as an iterator's snapshot is.
class SnapshotPin {
 public:
  SnapshotPin(std::shared_ptr<std::shared_mutex> mu, SnapshotTree::Snapshot root)
      : mu_(std::move(mu)), root_(std::move(root)) {}
  SnapshotPin(const SnapshotPin&) = delete;
  SnapshotPin& operator=(const SnapshotPin&) = delete;
  ~SnapshotPin() {
    std::shared_lock lock(*mu_);
    root_.reset();
  }

 private:
  std::shared_ptr<std::shared_mutex> mu_;
  SnapshotTree::Snapshot root_;
};

// Up to this many ascending runs a batch is merged run by run rather than
// sorted: callers mostly hand over a few sorted runs (a record's postings,
// its statistics), whose keys can share far more than the sort's heads.
constexpr size_t kMergedRuns = 16;

// Orders one partition's writes by key, a key's writes in batch order.
void sort_writes(std::vector<SnapshotTree::Write>* writes) {
  std::vector<SnapshotTree::Write>& w = *writes;
  if (w.size() < 2) return;
  const auto by_key = [](const SnapshotTree::Write& a, const SnapshotTree::Write& b) {
    return a.key < b.key;
  };
  std::vector<size_t> runs{0};
  for (size_t i = 1; i < w.size() && runs.size() <= kMergedRuns; ++i) {
    if (w[i].key < w[i - 1].key) runs.push_back(i);
  }
  if (runs.size() == 1) return;
  if (runs.size() <= kMergedRuns) {
    // Merging neighbours keeps a key's writes in batch order.
    runs.push_back(w.size());
    while (runs.size() > 2) {
      std::vector<size_t> merged;
      for (size_t j = 0; j + 1 < runs.size(); j += 2) {
        merged.push_back(runs[j]);
        // An odd last run waits for the next pass.
        if (j + 2 < runs.size()) {
          std::inplace_merge(w.begin() + static_cast<ptrdiff_t>(runs[j]),
                             w.begin() + static_cast<ptrdiff_t>(runs[j + 1]),
                             w.begin() + static_cast<ptrdiff_t>(runs[j + 2]), by_key);
        }
      }
      merged.push_back(w.size());
      runs = std::move(merged);
    }
    return;
  }
  std::vector<std::string_view> keys;
  keys.reserve(w.size());
  for (const auto& x : w) keys.push_back(x.key);
  std::vector<SnapshotTree::Write> out;
  out.reserve(w.size());
  for (const uint32_t i : key_order(keys)) out.push_back(w[i]);
  w = std::move(out);
}

}  // namespace

const SnapshotTree* InMemoryBackend::find_part(Partition p) const {
  const auto i = static_cast<uint8_t>(p);
  return i < kPartitionCount ? &parts_[i] : nullptr;
}

ZolvaResult<std::vector<KvPair>> InMemoryBackend::scan_all(Partition p) {
  std::shared_lock lock(*mu_);
  std::vector<KvPair> out;
  const SnapshotTree* t = find_part(p);
  if (t == nullptr) return out;
  out.reserve(t->size());
  SnapshotTree::Cursor c(t->root());
  for (c.seek({}); c.valid(); c.next()) out.push_back(KvPair{std::string(c.key()), std::string(c.value())});
  return out;
}

ZolvaResult<std::unique_ptr<PrefixIter>> InMemoryBackend::prefix_iter(Partition p,
                                                                      std::string_view prefix) {
  return prefix_iter_at(p, prefix, std::nullopt);
}

ZolvaResult<std::unique_ptr<PrefixIter>> InMemoryBackend::prefix_iter_after(Partition p,
                                                                            std::string_view prefix,
                                                                            std::string_view after) {
  return prefix_iter_at(p, prefix, after);
}

ZolvaResult<std::unique_ptr<PrefixIter>> InMemoryBackend::prefix_iter_at(
    Partition p, std::string_view prefix, std::optional<std::string_view> after) {
  SnapshotTree::Snapshot root;
  {
    std::shared_lock lock(*mu_);
    const SnapshotTree* t = find_part(p);
    if (t == nullptr) return std::unique_ptr<PrefixIter>(std::make_unique<VectorPrefixIter>(std::vector<KvPair>()));
    root = t->snapshot();
  }
  return std::unique_ptr<PrefixIter>(
      std::make_unique<SnapshotPrefixIter>(mu_, std::move(root), prefix, after));
}

ZolvaStatus InMemoryBackend::put(Partition p, std::string_view key, std::string_view value) {
  ZV_CHECK(static_cast<uint8_t>(p) < kPartitionCount, "partition out of range");
  std::unique_lock lock(*mu_);
  part(p).put(key, value);
  generation_.fetch_add(1, std::memory_order_release);
  return {};
}

// The value of `key` in a copy of type Out, built under the read lock.
template <class Out>
ZolvaResult<std::optional<Out>> InMemoryBackend::copy_of(Partition p, std::string_view key) {
  std::shared_lock lock(*mu_);
  const SnapshotTree* t = find_part(p);
  if (t == nullptr) return std::optional<Out>();
  std::optional<std::string_view> v = t->find(key);
  if (!v) return std::optional<Out>();
  return std::optional<Out>(std::in_place, *v);
}

ZolvaResult<std::optional<std::string>> InMemoryBackend::get(Partition p, std::string_view key) {
  return copy_of<std::string>(p, key);
}

// Held as a copy made once under the read lock: the bytes outlive it.
ZolvaResult<std::optional<tervik::Slice>> InMemoryBackend::get_held(Partition p, std::string_view key) {
  return copy_of<tervik::Slice>(p, key);
}

ZolvaResult<std::vector<KvPair>> InMemoryBackend::multi_get(Partition p,
                                                            std::span<const std::string> keys) {
  std::shared_lock lock(*mu_);
  std::vector<KvPair> out;
  const SnapshotTree* t = find_part(p);
  if (t == nullptr) return out;
  out.reserve(keys.size());
  for (const std::string& k : keys) {
    if (std::optional<std::string_view> v = t->find(k)) out.push_back(KvPair{k, std::string(*v)});
  }
  return out;
}

ZolvaStatus InMemoryBackend::multi_get_packed(Partition p, std::span<const std::string_view> keys,
                                              PackedValues* out) {
  std::shared_lock lock(*mu_);
  const SnapshotTree* t = find_part(p);
  out->clear(keys.size(), 0);
  if (t == nullptr) {
    for (size_t i = 0; i < keys.size(); ++i) out->append_absent();
    return {};
  }
  // The values are answered in place: a snapshot of the partition pins
  // every node they lie in, so a write after the lock is let go copies
  // those nodes rather than change them. A batch's values run to pages,
  // which a copy would allocate and write out for one look at each.
  std::vector<std::optional<std::string_view>> found(keys.size());
  t->find_many(keys, found);
  out->hold_pin(std::make_shared<SnapshotPin>(mu_, t->snapshot()));
  for (const std::optional<std::string_view>& v : found) {
    if (v) {
      out->append_borrowed(*v);
    } else {
      out->append_absent();
    }
  }
  return {};
}

ZolvaStatus InMemoryBackend::del(Partition p, std::string_view key) {
  std::unique_lock lock(*mu_);
  if (static_cast<uint8_t>(p) >= kPartitionCount) return {};
  part(p).erase(key);
  generation_.fetch_add(1, std::memory_order_release);
  return {};
}

ZolvaStatus InMemoryBackend::write_batch(std::vector<BatchOp> ops) {
  return write_views(ops.size(), [&](size_t i) {
    const BatchOp& op = ops[i];
    return PartitionWrite{op.partition,
                          {op.key, op.kind == BatchOp::Kind::kPut
                                       ? std::optional<std::string_view>(op.value)
                                       : std::nullopt}};
  });
}

ZolvaStatus InMemoryBackend::write_packed(const PackedBatch& batch) {
  return write_views(batch.size(), [&](size_t i) {
    const PackedBatch::Entry& e = batch.entry(i);
    return PartitionWrite{e.partition,
                          {batch.key_of(e), e.kind == BatchOp::Kind::kPut
                                                ? std::optional<std::string_view>(batch.value_of(e))
                                                : std::nullopt}};
  });
}

template <class WriteAt>
ZolvaStatus InMemoryBackend::write_views(size_t n, WriteAt write_at) {
  // Each partition's writes sorted outside the lock, then applied in one
  // pass over its tree.
  std::array<std::vector<SnapshotTree::Write>, kPartitionCount> by_part;
  std::array<size_t, kPartitionCount> counts{};
  for (size_t i = 0; i < n; ++i) {
    const auto p = static_cast<uint8_t>(write_at(i).partition);
    ZV_CHECK(p < kPartitionCount, "partition out of range");
    ++counts[p];
  }
  for (size_t p = 0; p < kPartitionCount; ++p) by_part[p].reserve(counts[p]);
  for (size_t i = 0; i < n; ++i) {
    const PartitionWrite w = write_at(i);
    by_part[static_cast<uint8_t>(w.partition)].push_back(w.write);
  }
  for (auto& writes : by_part) sort_writes(&writes);
  std::unique_lock lock(*mu_);
  for (size_t p = 0; p < kPartitionCount; ++p) {
    if (!by_part[p].empty()) parts_[p].apply_sorted(by_part[p]);
  }
  generation_.fetch_add(1, std::memory_order_release);
  return {};
}

}  // namespace zv
