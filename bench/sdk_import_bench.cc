// Imports: 100,000 records (1,000 under a smoke run; ZV_IMPORT_BENCH_RECORDS
// overrides) of a 384-dim vector, 10 metadata fields of mixed kinds and a
// 200-byte payload, into a new database: directory mode (the durable test
// backend standing in for the key-value engine, as the put rows of
// sdk_records_bench) in $ZV_BENCH_DIR, or memory mode.
//  - BM_ImportFile/populated:0 and :1 (directory mode): EmbeddedDb::import_file
//    of their export file into an empty database and into one holding as
//    many other records (target: :1 at most 1.3x :0). Rates: bytes of the
//    file and records.
//  - BM_ExportLineParse: the line reader and the conversion alone
//    (read_json_line + into_import_record) over the same lines.
//  - BM_BulkImport/populated:0 and :1 (directory mode): EmbeddedDb::bulk_import
//    of the same records as a dump file, empty and populated (target: :1 at
//    most 1.3x :0).
//  - BM_SinglePut: EmbeddedDb::put of the same records one by one into an
//    empty database (target: BM_BulkImport/populated:0 per record at most
//    1.0x it).
//  - The memory-mode rows of both imports into an empty database, for
//    bench/sdk_files_peers.py, which sets ZV_IMPORT_BENCH_KEEP=<folder> to
//    have the export file written there as records.jsonl.
// Each iteration opens a new database outside the timed region.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/fs.h"
#include "src/backends/testing/durable_test_backend.h"
#include "src/record/datetime.h"
#include "src/record/export_line.h"
#include "src/sdk/dump_format.h"
#include "src/sdk/embedded_db.h"

namespace zv {
namespace {

constexpr size_t kImportDims = 384;

size_t import_count() {
  if (const char* n = std::getenv("ZV_IMPORT_BENCH_RECORDS"); n && *n) return std::strtoull(n, nullptr, 10);
  return bench::sized<size_t>(100'000, 1'000);
}

// Record i of the set; `other` gives the populated database's records
// (other keys, same shape).
MemoryRecord import_bench_record(size_t i, bool other) {
  std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + (other ? 17 : 11));
  std::normal_distribution<float> g;
  MemoryRecord r;
  r.ns = "bench" + std::to_string(i % 4);
  r.key = (other ? "o" : "r") + std::to_string(i);
  std::string payload = "record " + std::to_string(i) + " says hello about w" + std::to_string(rng() % 5000);
  while (payload.size() < 200) payload += " w" + std::to_string(rng() % 5000);
  payload.resize(200);
  r.payload = std::move(payload);
  r.metadata["category"] = FieldValue::string("c" + std::to_string(i % 20));
  r.metadata["rank"] = FieldValue::integer(static_cast<int64_t>(i % 1000));
  r.metadata["score"] = FieldValue::floating(static_cast<double>(i % 97) / 97.0);
  r.metadata["flag"] = FieldValue::boolean(i % 2 == 0);
  r.metadata["source"] = FieldValue::string(i % 3 == 0 ? "web" : "mail");
  r.metadata["seen"] = FieldValue::date_time(
      DateTime::from_unix(1'700'000'000 + static_cast<int64_t>(i), 0).value());
  r.metadata["tags"] = FieldValue::list_string({"t" + std::to_string(i % 7), "t" + std::to_string(i % 11)});
  r.metadata["counts"] = FieldValue::list_int({static_cast<int64_t>(i), -3, 42});
  r.metadata["weights"] = FieldValue::list_float({0.25, static_cast<double>(i) / 3.0});
  r.metadata["note"] = FieldValue::null();
  r.vector.emplace(kImportDims);
  for (float& x : *r.vector) x = g(rng);
  r.created_at_ms = 1'700'000'000'000 + i;
  r.updated_at_ms = r.created_at_ms + 5;
  r.version = 1 + i % 3;
  r.valid_at_ms = r.created_at_ms;
  r.confidence = 0.75f;
  return r;
}

// The export lines of the set, one per entry.
std::vector<std::string> export_lines(bool other) {
  std::vector<std::string> lines;
  lines.reserve(import_count());
  for (size_t i = 0; i < import_count(); ++i) {
    std::string line;
    MemoryExportLine::from_record(import_bench_record(i, other)).append_json(&line);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The set's files: the export file and a dump of the same records (an
// export line is a write request with more members, which the dump reader
// ignores).
struct ImportFiles {
  bench::ScratchDir dir{"zv_sdk_import_bench_"};
  std::string export_path;
  std::string dump_path;
  std::string other_dump;  // the populated database's records, as dump bytes
  uint64_t export_bytes = 0;
  std::vector<std::string> lines;
};

std::string dump_of(const std::vector<std::string>& lines) {
  std::string out(kDumpMagic);
  out.push_back(static_cast<char>(kDumpFormatVersion));
  coding::put_u64_le(&out, lines.size());
  out.push_back('[');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(',');
    out.append(lines[i]);
  }
  out.push_back(']');
  return out;
}

ImportFiles& files() {
  // Destroyed at exit, taking its scratch folder with it.
  static const std::unique_ptr<ImportFiles> f = [] {
    auto out = std::make_unique<ImportFiles>();
    out->lines = export_lines(false);
    std::string text;
    for (const std::string& l : out->lines) text.append(l).push_back('\n');
    out->export_bytes = text.size();
    const char* keep = std::getenv("ZV_IMPORT_BENCH_KEEP");
    out->export_path = fs::join(keep && *keep ? std::string(keep) : out->dir.path, "records.jsonl");
    out->dump_path = fs::join(out->dir.path, "records.zdbdump");
    if (!fs::write_file(out->export_path, text).ok()) std::abort();
    if (!fs::write_file(out->dump_path, dump_of(out->lines)).ok()) std::abort();
    out->other_dump = dump_of(export_lines(true));
    return out;
  }();
  return *f;
}

// A new database of the row's mode (range 1: directory mode), holding the
// other records when the row is a populated one (range 0).
struct BenchImportDb {
  std::unique_ptr<bench::ScratchDir> dir;
  std::optional<EmbeddedDb> db;
};

void open_import_db(const benchmark::State& state, BenchImportDb* out) {
  const bool populated = state.range(0) != 0;
  out->db.reset();
  Config config;
  EngineOpenSeams seams;
  if (state.range(1) != 0) {
    out->dir = std::make_unique<bench::ScratchDir>("zv_sdk_import_db_");
    config.storage_path = fs::join(out->dir->path, "db");
    config.backend = BackendKind::kMorva;
    seams.factories = testing::durable_factory_table();
  } else {
    out->dir.reset();
    config.backend = BackendKind::kInMemory;
  }
  auto db = EmbeddedDb::open_with_config(config, seams);
  if (!db.ok()) std::abort();
  out->db.emplace(std::move(db).value());
  if (populated && !out->db->bulk_import_bytes(files().other_dump).ok()) std::abort();
}

void BM_ImportFile(benchmark::State& state) {
  ImportFiles& f = files();
  BenchImportDb b;
  for (auto _ : state) {
    state.PauseTiming();
    open_import_db(state, &b);
    state.ResumeTiming();
    auto r = b.db->import_file(f.export_path);
    if (!r.ok() || r->errors != 0) state.SkipWithError("import_file failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.export_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * import_count()));
}
// Args: populated, directory mode.
void import_rows(benchmark::internal::Benchmark* b) {
  b->Args({0, 1})->Args({1, 1})->Args({0, 0})->ArgNames({"populated", "dir"});
}

BENCHMARK(BM_ImportFile)->Apply(import_rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ExportLineParse(benchmark::State& state) {
  ImportFiles& f = files();
  for (auto _ : state) {
    for (const std::string& line : f.lines) {
      auto parsed = MemoryExportLine::read_json_line(line);
      if (!parsed.ok()) state.SkipWithError("parse failed");
      auto record = std::move(*parsed).into_import_record();
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.export_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * import_count()));
}
BENCHMARK(BM_ExportLineParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BulkImport(benchmark::State& state) {
  ImportFiles& f = files();
  BenchImportDb b;
  for (auto _ : state) {
    state.PauseTiming();
    open_import_db(state, &b);
    state.ResumeTiming();
    auto r = b.db->bulk_import(f.dump_path);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * import_count()));
}
BENCHMARK(BM_BulkImport)->Apply(import_rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SinglePut(benchmark::State& state) {
  ImportFiles& f = files();
  auto inputs = MemoryInput::read_json_list(dump_of(f.lines).substr(kDumpHeaderBytes));
  if (!inputs.ok()) std::abort();
  BenchImportDb b;
  for (auto _ : state) {
    state.PauseTiming();
    open_import_db(state, &b);
    std::vector<MemoryInput> copy = *inputs;
    state.ResumeTiming();
    for (MemoryInput& in : copy) {
      if (!b.db->put(std::move(in)).ok()) state.SkipWithError("put failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * import_count()));
}
BENCHMARK(BM_SinglePut)->Args({0, 1})->ArgNames({"populated", "dir"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
