// Export files: writing and reading 100,000 records (1,000 under a smoke run)
// of a 384-dim vector, 10 metadata fields of mixed kinds and a 200-byte
// payload, with the file on the benchmark folder's file system
// ($ZV_BENCH_DIR; not a tmpfs for the quoted figures).
//  - BM_ExportWrite: EmbeddedDb::write_export_file (temporary file beside
//    the target, 8 KiB buffer, sync, rename) against BM_NlohmannWrite, a
//    plain JSON-lines writer that builds each record as a generic
//    nlohmann-json value with the same 23 members and writes its dump()
//    through the same 8 KiB buffer with the same file discipline.
//  - BM_ExportLineRead: MemoryExportLine::read_json_line over every line
//    against BM_NlohmannLineRead, nlohmann-json parsing each line and
//    converting the document into a MemoryExportLine.
//  - BM_ImportRecordRead: MemoryInput::read_json_list over a dump body of
//    the same records (quoted, no peer).
// Rates are bytes of our own file per second (each writer's own output for
// the write rows) and records per second. ZV_EXPORT_BENCH_KEEP=<path> keeps
// the written export file there for bench/sdk_files_peers.py.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/fs.h"
#include "src/record/datetime.h"
#include "src/record/export_line.h"
#include "src/record/memory_input.h"
#include "src/sdk/embedded_db.h"

namespace zv {
namespace {

// Times the text form of records in both directions, pairing the SDK's code with an nlohmann-json
// counterpart over one generated data set. records() builds that set on first use and
// export_text() writes it to a file once; the read rows then cut the text into views, so both line
// readers get the same bytes. The counterpart rows go through to_json_line and line_from_json,
// which must follow changes to the record's members for a pair to stay comparable. Setup is kept
// out of the timed regions, and the rows finish in set_rates.
constexpr size_t kDims = 384;
constexpr size_t kWriterBuffer = 8192;

// The data set, the item rates and the import row's check share this count, so they stay
// consistent when a smoke run shrinks it.
size_t record_count() { return bench::sized<size_t>(100'000, 1'000); }

MemoryRecord bench_record(size_t i) {
  // The seed depends on i alone, so a record comes out the same whatever order the set is built
  // in. The multiplication is unsigned and wraps modulo 2^32: i = 0 seeds with 11, i = 1 with
  // 2654435772. The payload and the vector draw from this one generator in turn, so changing the
  // number of payload draws also changes the vector.
  std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + 11);
  std::normal_distribution<float> g;
  MemoryRecord r;
  r.ns = "bench" + std::to_string(i % 4);
  r.key = "r" + std::to_string(i);
  // The quotes around hello make the writers escape and the readers unescape, so a payload takes
  // more bytes in the file than its 200 characters.
  std::string payload = "record " + std::to_string(i) + " says \"hello\" about w" + std::to_string(rng() % 5000);
  while (payload.size() < 200) payload += " w" + std::to_string(rng() % 5000);
  // The loop can overshoot, so the cut makes the length exactly 200, perhaps in the middle of a
  // word. The text is plain ASCII, so no multi-byte character can be split.
  payload.resize(200);
  r.payload = std::move(payload);
  r.metadata["category"] = FieldValue::string("c" + std::to_string(i % 20));
  r.metadata["rank"] = FieldValue::integer(static_cast<int64_t>(i % 1000));
  r.metadata["score"] = FieldValue::floating(static_cast<double>(i % 97) / 97.0);
  r.metadata["flag"] = FieldValue::boolean(i % 2 == 0);
  r.metadata["source"] = FieldValue::string(i % 3 == 0 ? "web" : "mail");
  // The second argument stays at or below 999,000,000, under one full second in nanoseconds. For i
  // = 1234 the arguments are 1,700,001,234 and 234,000,000.
  r.metadata["seen"] = FieldValue::date_time(
      DateTime::from_unix(1'700'000'000 + static_cast<int64_t>(i), static_cast<uint32_t>(i % 1000) * 1'000'000)
          .value());
  r.metadata["tags"] = FieldValue::list_string({"t" + std::to_string(i % 7), "t" + std::to_string(i % 11)});
  r.metadata["counts"] = FieldValue::list_int({static_cast<int64_t>(i), -3, 42});
  r.metadata["weights"] = FieldValue::list_float({0.25, static_cast<double>(i) / 3.0});
  // Null is the one kind written without a tagging object, so this field takes the readers through
  // that separate path.
  r.metadata["note"] = FieldValue::null();
  r.vector.emplace(kDims);
  for (float& x : *r.vector) x = g(rng);
  r.created_at_ms = 1'700'000'000'000 + i;
  r.updated_at_ms = r.created_at_ms + 5;
  r.version = 1 + i % 3;
  r.valid_at_ms = r.created_at_ms;
  r.confidence = 0.75f;
  return r;
}

const std::vector<MemoryRecord>& records() {
  // The vector is held through a pointer that is never deleted, so references to it stay valid
  // until the process ends, and the static initialisation runs the lambda just once.
  static const std::vector<MemoryRecord>* rs = [] {
    auto* v = new std::vector<MemoryRecord>();
    v->reserve(record_count());
    for (size_t i = 0; i < record_count(); ++i) v->push_back(bench_record(i));
    return v;
  }();
  return *rs;
}

// The export file's text, written once by our writer.
const std::string& export_text() {
  static const std::string* text = [] {
    bench::ScratchDir dir("zv_export_text_");
    const char* keep = std::getenv("ZV_EXPORT_BENCH_KEEP");
    // An unset and an empty variable both fall back to the scratch folder. A kept file lies at the
    // caller's own path, outside that folder's cleanup.
    const std::string path = keep && *keep ? std::string(keep) : fs::join(dir.path, "out.jsonl");
    auto r = EmbeddedDb::write_export_file(path, records(), {}, monotonic_ns());
    if (!r.ok()) std::abort();
    // The text is read into memory while dir is still alive; the returned string does not depend
    // on the file.
    auto t = fs::read_file(path);
    if (!t.ok()) std::abort();
    return new std::string(std::move(*t));
  }();
  return *text;
}

// The views point into the static string of export_text(), so they outlive the calling benchmark.
// The loop needs a newline at the end of each line, the last included. For "ab\ncd\n" it yields
// the views at 0 and 3, both of length 2, and stops when start reaches 6.
std::vector<std::string_view> export_lines() {
  std::vector<std::string_view> out;
  const std::string& t = export_text();
  for (size_t start = 0; start < t.size();) {
    const size_t end = t.find('\n', start);
    out.emplace_back(t.data() + start, end - start);
    start = end + 1;
  }
  return out;
}

// The bytes argument is the size of one pass over the data; the iteration count scales it up to
// the whole run.
void set_rates(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * record_count()));
}

void BM_ExportWrite(benchmark::State& state) {
  bench::ScratchDir dir("zv_export_write_");
  const std::string path = fs::join(dir.path, "out.jsonl");
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The writer consumes its input, so each iteration needs a fresh copy, made while the clock is
    // paused. The peer row does the same.
    std::vector<MemoryRecord> copy = records();
    state.ResumeTiming();
    auto r = EmbeddedDb::write_export_file(path, std::move(copy), {}, monotonic_ns());
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    auto size = fs::file_size(path);
    bytes = size.ok() ? *size : 0;
    state.ResumeTiming();
  }
  set_rates(state, bytes);
}
// Real time is used because waiting for the disk in a sync hardly shows up as CPU time. The fixed
// count keeps the library from choosing its own number of these long passes.
BENCHMARK(BM_ExportWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Wraps a value in an object with one member named after its kind, so that integers and floats, or
// strings and date-times, stay distinct in JSON. An integer 7 becomes {"Int":7}, while null
// becomes the bare string "Null".
nlohmann::ordered_json to_json_value(const FieldValue& v) {
  using J = nlohmann::ordered_json;
  auto tagged = [&](J inner) {
    J o = J::object();
    o[std::string(field_kind_name(v.kind()))] = std::move(inner);
    return o;
  };
  // JSON has no notation for NaN or infinity, so these become null, both as a single value and as
  // a list item.
  auto num = [](double d) { return std::isfinite(d) ? J(d) : J(nullptr); };
  switch (v.kind()) {
    case FieldKind::kString: return tagged(*v.if_string());
    case FieldKind::kInt: return tagged(*v.if_int());
    case FieldKind::kFloat: return tagged(num(*v.if_float()));
    case FieldKind::kBool: return tagged(*v.if_bool());
    case FieldKind::kDateTime: return tagged(format_datetime_z(*v.if_date_time()));
    case FieldKind::kListString: return tagged(*v.if_list_string());
    case FieldKind::kListInt: return tagged(*v.if_list_int());
    case FieldKind::kListFloat: {
      J a = J::array();
      for (double d : *v.if_list_float()) a.push_back(num(d));
      return tagged(std::move(a));
    }
    case FieldKind::kListBool: {
      J a = J::array();
      for (bool b : *v.if_list_bool()) a.push_back(b);
      return tagged(std::move(a));
    }
    case FieldKind::kListDateTime: {
      J a = J::array();
      for (const DateTime& t : *v.if_list_date_time()) a.push_back(format_datetime_z(t));
      return tagged(std::move(a));
    }
    case FieldKind::kNull: return J("Null");
  }
  return J();
}

// Writes absent optional members as null instead of leaving them out, so each line has the same
// members. The ordered JSON type keeps them in the order of the assignments below.
nlohmann::ordered_json to_json_line(const MemoryRecord& r) {
  using J = nlohmann::ordered_json;
  auto opt_u64 = [](const std::optional<uint64_t>& v) { return v ? J(*v) : J(nullptr); };
  auto opt_str = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["schema_version"] = 2;
  j["namespace"] = r.ns;
  j["key"] = r.key;
  j["payload"] = r.payload;
  J meta = J::object();
  for (const auto& [name, value] : r.metadata) meta[name] = to_json_value(value);
  j["metadata"] = std::move(meta);
  if (r.vector) {
    J a = J::array();
    // nlohmann-json stores reals as double, so a float is widened before printing and can need
    // more digits: 0.1f prints as 0.10000000149011612. The output size therefore depends on the
    // writer.
    for (float x : *r.vector) a.push_back(std::isfinite(x) ? J(x) : J(nullptr));
    j["vector"] = std::move(a);
  } else {
    j["vector"] = nullptr;
  }
  if (r.sparse_vector) {
    J s = J::object();
    // JSON member names must be strings, so the dimension is written in decimal; line_from_json
    // turns it back with std::stoul. The benchmark records leave this vector unset.
    for (const auto& [dim, w] : *r.sparse_vector) s[std::to_string(dim)] = w;
    j["sparse_vector"] = std::move(s);
  } else {
    j["sparse_vector"] = nullptr;
  }
  j["created_at_ms"] = r.created_at_ms;
  j["updated_at_ms"] = r.updated_at_ms;
  j["version"] = r.version;
  j["expires_at_ms"] = opt_u64(r.expires_at_ms);
  j["superseded_by"] = opt_str(r.superseded_by);
  j["superseded_at_ms"] = opt_u64(r.superseded_at_ms);
  j["valid_at_ms"] = r.valid_at_ms;
  j["invalid_at_ms"] = opt_u64(r.invalid_at_ms);
  j["confidence_class"] = std::string(confidence_class_text(r.confidence_class));
  j["confidence"] = r.confidence;
  j["last_validated_at_ms"] = opt_u64(r.last_validated_at_ms);
  j["derived_from"] = r.derived_from;
  j["quarantined_at_ms"] = opt_u64(r.quarantined_at_ms);
  j["quarantine_reason"] = opt_str(r.quarantine_reason);
  j["quarantined_by"] = opt_str(r.quarantined_by);
  j["quarantine_review_due_ms"] = opt_u64(r.quarantine_review_due_ms);
  return j;
}

// The peer writer: the same file discipline as ours (a new file, the 8 KiB
// buffer, a sync, a rename over the target), nlohmann-json for the text.
void BM_NlohmannWrite(benchmark::State& state) {
  bench::ScratchDir dir("zv_export_peer_write_");
  const std::string path = fs::join(dir.path, "out.jsonl");
  // The temporary file sits in the target's folder, so the rename stays within one file system and
  // can replace the target in one step.
  const std::string tmp = fs::join(dir.path, ".out.jsonl.tmp");
  FileSystem& fsys = FileSystem::os();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<MemoryRecord> copy = records();
    state.ResumeTiming();
    auto file = fsys.open(tmp, FsOpenMode::kCreateTruncate);
    if (!file.ok()) {
      state.SkipWithError("open failed");
      // Without an open file there is nothing to write through, so the loop ends before the result
      // is dereferenced.
      break;
    }
    std::string buf;
    uint64_t offset = 0;
    for (MemoryRecord& r : copy) {
      buf += to_json_line(r).dump();
      buf.push_back('\n');
      // Assigning an empty record releases this one's strings and vector at once, so memory falls
      // as the file grows. That release is part of the timed work.
      r = MemoryRecord();
      // The size is tested only after a complete line, so a write carries whole lines and can
      // exceed the limit: 8,000 bytes waiting plus a line of 9,000 go out as one write of 17,000.
      if (buf.size() >= kWriterBuffer) {
        if (!(*file)->write_at(buf.data(), buf.size(), offset).ok()) state.SkipWithError("write failed");
        offset += buf.size();
        buf.clear();
      }
    }
    // Writes the tail that never reached the limit. When the last record has just triggered a
    // write, the buffer is empty and the addition below adds 0.
    if (!buf.empty() && !(*file)->write_at(buf.data(), buf.size(), offset).ok()) state.SkipWithError("write failed");
    offset += buf.size();
    // The contents are synced before the rename, so that the target name does not come to refer to
    // data still missing from the disk.
    if (!(*file)->sync().ok()) state.SkipWithError("sync failed");
    // The arrow reaches the owning pointer inside the result, so this drops the file handle before
    // the file is renamed.
    file->reset();
    // Syncing the folder makes the new name itself durable. It is skipped when the rename fails,
    // since || stops at the first failure.
    if (!fsys.rename(tmp, path).ok() || !fsys.sync_dir(dir.path).ok()) state.SkipWithError("rename failed");
    bytes = offset;
  }
  set_rates(state, bytes);
}
BENCHMARK(BM_NlohmannWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExportLineRead(benchmark::State& state) {
  // This call also generates the records and writes the file if no earlier row has done so, which
  // is why it stands before the timed loop.
  const std::vector<std::string_view> lines = export_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto l = MemoryExportLine::read_json_line(line);
      if (!l.ok()) state.SkipWithError(l.error().message().c_str());
      benchmark::DoNotOptimize(l);
    }
  }
  set_rates(state, export_text().size());
}
BENCHMARK(BM_ExportLineRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

FieldValue field_from_json(const nlohmann::json& j) {
  if (j.is_string()) return FieldValue::null();  // "Null"
  const auto& [kind, v] = *j.items().begin();
  // Text that does not parse as a date-time becomes a default DateTime, not an error. get_ref
  // borrows the string without copying it, and throws if the JSON value is not a string.
  auto dt = [](const nlohmann::json& s) { return parse_datetime(s.get_ref<const std::string&>()).value_or(DateTime()); };
  if (kind == "String") return FieldValue::string(v.get<std::string>());
  if (kind == "Int") return FieldValue::integer(v.get<int64_t>());
  if (kind == "Float") return FieldValue::floating(v.get<double>());
  if (kind == "Bool") return FieldValue::boolean(v.get<bool>());
  if (kind == "DateTime") return FieldValue::date_time(dt(v));
  if (kind == "ListString") return FieldValue::list_string(v.get<std::vector<std::string>>());
  if (kind == "ListInt") return FieldValue::list_int(v.get<std::vector<int64_t>>());
  if (kind == "ListFloat") return FieldValue::list_float(v.get<std::vector<double>>());
  if (kind == "ListBool") return FieldValue::list_bool(v.get<std::vector<bool>>());
  // Whatever kind was not matched above is treated as a list of date-times, so a new kind needs
  // its own test before this point.
  std::vector<DateTime> ts;
  for (const auto& s : v) ts.push_back(dt(s));
  return FieldValue::list_date_time(std::move(ts));
}

// Members read with at() are required and throw when missing. The two lambdas treat a missing
// member and a null one alike, as an empty optional.
MemoryExportLine line_from_json(const nlohmann::json& j) {
  auto opt_u64 = [&](const char* k) -> std::optional<uint64_t> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<uint64_t>();
  };
  auto opt_str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  MemoryExportLine l;
  l.schema_version = j.at("schema_version").get<uint32_t>();
  l.ns = j.at("namespace").get<std::string>();
  l.key = j.at("key").get<std::string>();
  l.payload = j.at("payload").get<std::string>();
  for (const auto& [name, v] : j.at("metadata").items()) l.metadata.emplace(name, field_from_json(v));
  if (auto it = j.find("vector"); it != j.end() && !it->is_null()) {
    l.vector.emplace();
    l.vector->reserve(it->size());
    // Numbers are parsed as double and narrowed here. A null item makes get<double>() throw, so
    // the vector must hold numbers only.
    for (const auto& x : *it) l.vector->push_back(static_cast<float>(x.get<double>()));
  }
  if (auto it = j.find("sparse_vector"); it != j.end() && !it->is_null()) {
    l.sparse_vector.emplace();
    for (const auto& [dim, w] : it->items()) {
      (*l.sparse_vector)[static_cast<uint32_t>(std::stoul(dim))] = static_cast<float>(w.get<double>());
    }
  }
  l.created_at_ms = j.at("created_at_ms").get<uint64_t>();
  l.updated_at_ms = j.at("updated_at_ms").get<uint64_t>();
  l.version = j.at("version").get<uint64_t>();
  l.expires_at_ms = opt_u64("expires_at_ms");
  l.superseded_by = opt_str("superseded_by");
  l.superseded_at_ms = opt_u64("superseded_at_ms");
  // The record's field is not optional, so a missing or null member becomes 0.
  l.valid_at_ms = opt_u64("valid_at_ms").value_or(0);
  l.invalid_at_ms = opt_u64("invalid_at_ms");
  // Any text other than "Derived" selects kAsserted, as does a missing member.
  l.confidence_class = j.value("confidence_class", std::string("Asserted")) == "Derived" ? ConfidenceClass::kDerived
                                                                                         : ConfidenceClass::kAsserted;
  // The default of 1.0 covers only a missing member; value() throws when the member is present but
  // null.
  l.confidence = static_cast<float>(j.value("confidence", 1.0));
  l.last_validated_at_ms = opt_u64("last_validated_at_ms");
  if (auto it = j.find("derived_from"); it != j.end()) l.derived_from = it->get<std::vector<std::string>>();
  l.quarantined_at_ms = opt_u64("quarantined_at_ms");
  l.quarantine_reason = opt_str("quarantine_reason");
  l.quarantined_by = opt_str("quarantined_by");
  l.quarantine_review_due_ms = opt_u64("quarantine_review_due_ms");
  return l;
}

void BM_NlohmannLineRead(benchmark::State& state) {
  const std::vector<std::string_view> lines = export_lines();
  // The smoke run proves that both readers give the same lines, so that
  // this row measures the same work as ours.
  if (bench::smoke()) {
    for (std::string_view line : lines) {
      auto ours = MemoryExportLine::read_json_line(line);
      if (!ours.ok() || !(*ours == line_from_json(nlohmann::json::parse(line)))) {
        state.SkipWithError("the readers disagree");
        return;
      }
    }
  }
  for (auto _ : state) {
    for (std::string_view line : lines) {
      // The timed work covers building the whole JSON document, copying its values into the line
      // and destroying both.
      MemoryExportLine l = line_from_json(nlohmann::json::parse(line));
      benchmark::DoNotOptimize(l);
    }
  }
  set_rates(state, export_text().size());
}
BENCHMARK(BM_NlohmannLineRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A dump body of the same records: the export lines as the array's objects
// (the members an input record does not know are read and dropped).
void BM_ImportRecordRead(benchmark::State& state) {
  std::string body = "[";
  for (std::string_view line : export_lines()) {
    // A size of 1 means that only the opening bracket is there, so no comma precedes the first
    // object. Lines a and b give "[a,\nb]".
    if (body.size() > 1) body += ",\n";
    body.append(line);
  }
  body += "]";
  for (auto _ : state) {
    auto r = MemoryInput::read_json_list(body);
    // The count check catches a reader that succeeds but loses records. The || keeps r from being
    // dereferenced after a failure.
    if (!r.ok() || r->size() != record_count()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  // The rate uses the body's own size, which is one byte per record above the export text: n lines
  // carry n newlines there, but two brackets and n - 1 two-byte separators here.
  set_rates(state, body.size());
}
BENCHMARK(BM_ImportRecordRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
