// Single EmbeddedDb::put calls on the database a user opens from Python: the
// key-value engine on disk, a 200-byte English payload (words from a fixed
// list, seeded) and 5 metadata fields, into a database already holding
// 100,000 such records stored by put_batch. The log's sync is off
// (wal_sync_mode 2), so the row times the work of a put around its sync (the
// Python benchmark bench/python/main_road.py times the durable puts against
// the disk's sync rate). Rows: English payload without and with a 384-d
// vector, and a 100-byte payload of random printable bytes (target: at most
// 2x the English one's time). Set ZV_BENCH_DIR to a memory file system
// (/dev/shm) so that the unsynced writes of the engine's journal cost no disk
// either. Under ZV_BENCH_SMOKE=1 200 records and a few hundred puts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "platform/fs.h"
#include "src/sdk/embedded_db.h"

namespace zv {
namespace {

constexpr size_t kDims = 384;
constexpr std::string_view kNs = "bench";
const size_t kPreloaded = bench::sized<size_t>(100000, 200);
const size_t kPuts = bench::sized<size_t>(20000, 300);
constexpr size_t kBatch = 1000;

enum Payload : int64_t { kEnglish = 0, kPrintable = 1 };

constexpr std::string_view kWords[] = {
    "the",      "agent",    "noted",     "that",     "our",       "meeting",   "about",
    "quarterly", "planning", "moved",    "to",       "thursday",  "afternoon", "because",
    "several",  "people",   "were",      "travelling", "and",     "budget",    "review",
    "needed",   "more",     "time",      "than",     "expected",  "so",        "we",
    "agreed",   "share",    "notes",     "early",    "with",      "everyone",  "involved",
    "in",       "design",   "research",  "product",  "sales",     "support",   "marketing",
    "finance",  "legal",    "hiring",    "roadmap",  "launch",    "customer",  "feedback",
    "prototype", "release", "schedule",  "priorities", "risks",   "owners"};

std::string english(std::mt19937_64& rng, size_t size) {
  std::string out;
  while (out.size() < size) {
    if (!out.empty()) out.push_back(' ');
    out += kWords[rng() % std::size(kWords)];
  }
  out.resize(size);
  return out;
}

std::string printable(std::mt19937_64& rng, size_t size) {
  std::string out(size, ' ');
  for (char& c : out) c = static_cast<char>(32 + rng() % 95);
  return out;
}

std::vector<float> vector_of(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(kDims);
  for (float& x : v) x = u(rng);
  return v;
}

MemoryInput record(std::mt19937_64& rng, size_t i, Payload payload, bool vector) {
  MemoryInput in;
  in.ns = std::string(kNs);
  in.key = "k" + std::to_string(i);
  in.payload = payload == kEnglish ? english(rng, 200) : printable(rng, 100);
  in.metadata.emplace("topic", FieldValue::string("t" + std::to_string(i % 17)));
  in.metadata.emplace("year", FieldValue::integer(static_cast<int64_t>(2000 + i % 25)));
  in.metadata.emplace("score", FieldValue::floating(static_cast<double>(i % 100) / 100.0));
  in.metadata.emplace("source", FieldValue::string("bench"));
  in.metadata.emplace("pinned", FieldValue::boolean(i % 2 == 0));
  if (vector) in.vector = vector_of(rng);
  return in;
}

// Args: payload kind, vector (0/1).
void BM_PutUnsynced(benchmark::State& state) {
  const auto payload = static_cast<Payload>(state.range(0));
  const bool vector = state.range(1) != 0;
  bench::ScratchDir dir("zv_sdk_put_bench_");
  Config config;
  config.storage_path = fs::join(dir.path, "db");
  config.backend = BackendKind::kMorva;
  config.wal_sync_mode = 2;
  std::optional<EmbeddedDb> db;
  {
    auto opened = EmbeddedDb::open_with_config(config);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    db.emplace(std::move(opened).value());
  }
  std::mt19937_64 rng(7);
  for (size_t at = 0; at < kPreloaded; at += kBatch) {
    std::vector<MemoryInput> rows;
    for (size_t i = at; i < std::min(kPreloaded, at + kBatch); ++i) {
      rows.push_back(record(rng, i, kEnglish, vector));
    }
    if (!db->put_batch(std::move(rows)).ok()) {
      state.SkipWithError("preload failed");
      return;
    }
  }
  std::vector<MemoryInput> inputs;
  inputs.reserve(kPuts);
  for (size_t i = 0; i < kPuts; ++i) inputs.push_back(record(rng, 10 * kPreloaded + i, payload, vector));
  size_t i = 0;
  for (auto _ : state) {
    if (!db->put(std::move(inputs[i++])).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)db->close();
}

BENCHMARK(BM_PutUnsynced)
    ->Args({kEnglish, 0})
    ->Args({kPrintable, 0})
    ->Args({kEnglish, 1})
    ->ArgNames({"printable", "vec"})
    ->Iterations(kPuts)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
