#include "src/backends/in_memory_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/backends/backend_factory.h"
#include "src/backends/testing/backend_contract.h"

namespace zv {
namespace {

struct InMemoryFactory {
  std::shared_ptr<StorageBackend> make() { return std::make_shared<InMemoryBackend>(); }
};

}  // namespace

namespace testing_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, BackendContractTest, ::zv::InMemoryFactory);
}  // namespace testing_contract

namespace {

TEST(BackendFactoryTest, PartitionNames) {
  const char* names[] = {"default",         "tombstone_storage", "compressed_archive",
                         "tombstones",      "namespace_index",   "payload_index",
                         "text_index",      "sparse_index",      "internal_metadata",
                         "versions"};
  for (uint8_t p = 0; p < kPartitionCount; ++p)
    EXPECT_EQ(partition_name(static_cast<Partition>(p)), names[p]);
}

// Unsorted batches of every size over two partitions against a model: keys
// share a long prefix and differ past the bytes the batch sort compares
// first, or only by trailing zero bytes; one key's writes repeat within a
// batch. Large batches take the tree's merge path, small ones go key by key.
// Batches made of a few sorted runs (as a record's index change is) take the
// run merge, with one key's writes spread over several runs.
// Each batch also goes, as a packed batch built from temporaries, into a
// second backend, which must end up byte-identical; values hold zero and
// 0xFF bytes or nothing.
TEST(InMemoryBackendTest, UnsortedBatchesMatchAModel) {
  std::mt19937_64 rng(7);
  InMemoryBackend b;
  InMemoryBackend packed;
  std::map<std::string, std::string> model[2];
  const Partition parts[2] = {Partition::kTextIndex, Partition::kPayloadIndex};
  const std::string long_prefix(40, 'p');
  auto key = [&] {
    switch (rng() % 4) {
      case 0: return "k" + std::to_string(rng() % 500);
      case 1: return long_prefix + std::to_string(rng() % 500);
      case 2: return std::string("z\0", 1 + rng() % 2) + std::string(rng() % 3, '\0');
      default: return std::string("\xff", 1) + long_prefix + std::string(rng() % 2, '\0') + "x";
    }
  };
  struct Shape {
    size_t size;
    size_t sorted_runs;  // 0: random order
  };
  for (Shape shape : {Shape{1, 0}, Shape{3, 0}, Shape{100, 0}, Shape{700, 0}, Shape{3000, 0},
                      Shape{20, 0}, Shape{60, 2}, Shape{200, 5}, Shape{400, 16}, Shape{400, 17},
                      Shape{1200, 3}}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<BatchOp> ops;
      for (size_t i = 0; i < shape.size; ++i) {
        const size_t m = rng() % 2;
        std::string k = key();
        if (rng() % 3 == 0) {
          ops.push_back(BatchOp::del(parts[m], k));
        } else {
          switch (rng() % 4) {
            case 0: ops.push_back(BatchOp::put(parts[m], k, "")); break;
            case 1: ops.push_back(BatchOp::put(parts[m], k, std::string("\0\xff\0", 3 - rng() % 2))); break;
            default: ops.push_back(BatchOp::put(parts[m], k, std::to_string(rng())));
          }
        }
      }
      if (shape.sorted_runs != 0) {
        const size_t run = shape.size / shape.sorted_runs;
        for (size_t r = 0; r < shape.sorted_runs; ++r) {
          auto from = ops.begin() + static_cast<ptrdiff_t>(r * run);
          auto to = r + 1 == shape.sorted_runs ? ops.end() : from + static_cast<ptrdiff_t>(run);
          std::stable_sort(from, to, [](const BatchOp& x, const BatchOp& y) { return x.key < y.key; });
        }
      }
      for (const BatchOp& op : ops) {
        auto& mm = model[op.partition == parts[0] ? 0 : 1];
        if (op.kind == BatchOp::Kind::kPut) {
          mm[op.key] = op.value;
        } else {
          mm.erase(op.key);
        }
      }
      PackedBatch batch;
      for (const BatchOp& op : ops) {
        // Temporaries: the batch must hold its own copy of the bytes.
        const std::string key = op.key, value = op.value;
        if (op.kind == BatchOp::Kind::kPut) {
          batch.put(op.partition, std::string(key), std::string(value));
        } else {
          batch.del(op.partition, std::string(key));
        }
      }
      ASSERT_EQ(batch.to_ops(), ops);
      ASSERT_TRUE(b.write_batch(std::move(ops)).ok());
      ASSERT_TRUE(packed.write_packed(batch).ok());
      for (size_t m = 0; m < 2; ++m) {
        const std::vector<std::pair<std::string, std::string>> want(model[m].begin(), model[m].end());
        for (InMemoryBackend* backend : {&b, &packed}) {
          auto all = backend->scan_all(parts[m]);
          ASSERT_TRUE(all.ok());
          std::vector<std::pair<std::string, std::string>> got;
          for (auto& kv : *all) got.emplace_back(kv.key, kv.value);
          ASSERT_EQ(got, want) << "size " << shape.size << " runs " << shape.sorted_runs
                               << " round " << round << (backend == &packed ? " packed" : "");
        }
      }
    }
  }
}

// A batch read answers with the values in place: every kind of write after
// it (a value replaced by a longer or shorter one, erased, a merge of a
// large batch, splits from many new keys, a delete range) leaves the held
// answer as it was read, while a new read sees the writes. Values hold zero
// and 0xFF bytes; one key asked is absent and one asked twice.
TEST(InMemoryBackendTest, HeldBatchReadOutlivesWrites) {
  struct Case {
    const char* name;
    std::function<void(InMemoryBackend&, std::vector<std::string>&)> write;
  };
  auto value_of = [](size_t i, size_t len) {
    std::string v(len, '\0');
    for (size_t j = 0; j < len; ++j) v[j] = static_cast<char>((i * 131 + j * 7) % 256);
    return v;
  };
  const Case cases[] = {
      {"replaced longer", [&](InMemoryBackend& b, std::vector<std::string>& keys) {
         for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(b.put(Partition::kDefault, keys[i], value_of(i + 1, 900)).ok());
       }},
      {"replaced shorter", [&](InMemoryBackend& b, std::vector<std::string>& keys) {
         for (const std::string& k : keys) ASSERT_TRUE(b.put(Partition::kDefault, k, "\xff").ok());
       }},
      {"erased", [&](InMemoryBackend& b, std::vector<std::string>& keys) {
         for (const std::string& k : keys) ASSERT_TRUE(b.del(Partition::kDefault, k).ok());
       }},
      {"large batch merged", [&](InMemoryBackend& b, std::vector<std::string>&) {
         std::vector<BatchOp> ops;
         for (size_t i = 0; i < 5000; ++i) {
           ops.push_back(BatchOp::put(Partition::kDefault, "k" + std::to_string(i % 400) + "x" + std::to_string(i),
                                      value_of(i, 40)));
           if (i % 3 == 0) ops.push_back(BatchOp::del(Partition::kDefault, "k" + std::to_string(i % 400)));
         }
         ASSERT_TRUE(b.write_batch(std::move(ops)).ok());
       }},
      {"splits", [&](InMemoryBackend& b, std::vector<std::string>&) {
         for (size_t i = 0; i < 3000; ++i) {
           ASSERT_TRUE(b.put(Partition::kDefault, "k" + std::to_string(i % 400) + "\0" + std::to_string(i), value_of(i, 200)).ok());
         }
       }},
  };
  for (const Case& c : cases) {
    InMemoryBackend b;
    std::vector<std::string> keys;
    for (size_t i = 0; i < 400; ++i) {
      keys.push_back("k" + std::to_string(i));
      ASSERT_TRUE(b.put(Partition::kDefault, keys.back(), value_of(i, 300 + i % 7)).ok());
    }
    std::vector<std::string_view> asked;
    for (size_t i = 0; i < keys.size(); i += 37) asked.push_back(keys[i]);
    asked.push_back("absent");
    asked.push_back(keys[37]);
    PackedValues held;
    ASSERT_TRUE(b.multi_get_packed(Partition::kDefault, asked, &held).ok());
    std::vector<std::optional<std::string>> copies;
    for (size_t i = 0; i < held.size(); ++i) {
      auto v = held.value(i);
      copies.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    }
    c.write(b, keys);
    ASSERT_EQ(held.size(), asked.size()) << c.name;
    for (size_t i = 0; i < asked.size(); ++i) {
      auto v = held.value(i);
      ASSERT_EQ(v.has_value(), copies[i].has_value()) << c.name << " " << asked[i];
      if (v) {
        EXPECT_EQ(*v, *copies[i]) << c.name << " " << asked[i];
      }
    }
    // A new read into the same answer lets go of the old one and sees the writes.
    ASSERT_TRUE(b.multi_get_packed(Partition::kDefault, asked, &held).ok());
    for (size_t i = 0; i < asked.size(); ++i) {
      auto now = b.get(Partition::kDefault, asked[i]);
      ASSERT_TRUE(now.ok());
      auto v = held.value(i);
      ASSERT_EQ(v.has_value(), now->has_value()) << c.name << " " << asked[i];
      if (v) {
        EXPECT_EQ(*v, **now) << c.name << " " << asked[i];
      }
    }
  }
}

}  // namespace
}  // namespace zv
