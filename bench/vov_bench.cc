// VOV statements against a plain loop over the stored nodes, over a
// memory-mode engine holding 100,000 Person nodes (age Int 0-99, city one of
// 1,000 Strings, unique name, Float score; no vectors), 1,000 Office and
// 1,000 Manager nodes, fixed seed:
//   - BM_Target_Match/<i>: one MATCH, timed part by part (parse, plan,
//     build, drain) in the same pass as its baseline, scan_all_nodes with the
//     same test in a loop. Prints each part, the ratio to the baseline
//     (target: at most 2.5), the optimiser's estimate, the true fraction and
//     the share of the co-access report in the scan's batch read.
//   - BM_SelectJoin: Managers joined to Offices (1,000 x 1,000 nested loop).
//   - BM_WorkedExample: parse, plan and build of a statement using every
//     clause, per statement.
// Times are thread CPU time, target and baseline back to back, so a loaded
// machine skews both alike. With ZV_VOV_DUMP=<path> the binary writes the
// generated rows as tab-separated text (kind, id, age, city, name, score,
// office) for bench/vov_peers.py and exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/thread_cpu.h"
#include "src/storage/cache_warmer.h"
#include "src/storage/field_stats.h"
#include "src/storage/storage_engine.h"
#include "src/vov/executor.h"
#include "src/vov/parser.h"
#include "src/vov/plan.h"
#include "src/vov/planner.h"
#include "src/vov/operators/row_rules.h"

namespace {

using namespace zv;
using namespace zv::vov;
using bench::thread_cpu_ns;

struct Fixture {
  std::shared_ptr<StorageEngine> engine;
  size_t persons;
  std::vector<EngineNode> rows;  // kept only for a dump
  explicit Fixture(size_t n, bool keep = false) : persons(n) {
    Config c;
    c.backend = BackendKind::kInMemory;
    engine = StorageEngine::assemble(StorageEngine::memory_mode_parts(c));
    std::mt19937_64 rng(42);
    NodeId id = 1;
    for (size_t i = 0; i < n; ++i, ++id) {
      EngineNode p = EngineNode::create(id);
      p.set_field("type", FieldValue::string("Person"));
      p.set_field("age", FieldValue::integer(static_cast<int64_t>(rng() % 100)));
      p.set_field("city", FieldValue::string("c" + std::to_string(rng() % 1000)));
      p.set_field("name", FieldValue::string("person-" + std::to_string(i)));
      p.set_field("score", FieldValue::floating(static_cast<double>(rng() % 1000000) / 1e6));
      if (!engine->insert(p).ok()) std::abort();
      if (keep) rows.push_back(std::move(p));
    }
    for (size_t i = 0; i < 1000; ++i, ++id) {
      EngineNode o = EngineNode::create(id);
      o.set_field("type", FieldValue::string("Office"));
      o.set_field("office_id", FieldValue::integer(static_cast<int64_t>(i)));
      if (!engine->insert(o).ok()) std::abort();
      if (keep) rows.push_back(std::move(o));
    }
    for (size_t i = 0; i < 1000; ++i, ++id) {
      EngineNode m = EngineNode::create(id);
      m.set_field("type", FieldValue::string("Manager"));
      m.set_field("office", FieldValue::integer(static_cast<int64_t>(rng() % 1000)));
      if (!engine->insert(m).ok()) std::abort();
      if (keep) rows.push_back(std::move(m));
    }
  }
};

Fixture& fixture() {
  static Fixture f(bench::sized<size_t>(100000, 2000));
  return f;
}

struct MatchCase {
  const char* text;
  // The same test as a plain predicate over a stored node.
  bool (*test)(const EngineNode&);
};

const FieldValue* field(const EngineNode& n, const char* name) {
  auto it = n.fields.find(name);
  return it == n.fields.end() ? nullptr : &it->second;
}
bool is_person(const EngineNode& n) {
  const FieldValue* t = field(n, "type");
  return t && t->if_string() && *t->if_string() == "Person";
}
bool int_is(const EngineNode& n, const char* f, FilterOp op, int64_t v) {
  const FieldValue* x = field(n, f);
  return x && relational_test(*x, op, FieldValue::integer(v));
}
bool city_c7(const EngineNode& n) {
  const FieldValue* x = field(n, "city");
  return x && x->if_string() && *x->if_string() == "c7";
}

const MatchCase kCases[] = {
    {"MATCH Person WHERE age = 42", [](const EngineNode& n) { return is_person(n) && int_is(n, "age", FilterOp::kEq, 42); }},
    {"MATCH Person WHERE city = \"c7\"", [](const EngineNode& n) { return is_person(n) && city_c7(n); }},
    {"MATCH Person WHERE age >= 50", [](const EngineNode& n) { return is_person(n) && int_is(n, "age", FilterOp::kGte, 50); }},
    {"MATCH Person WHERE age = 42 AND city = \"c7\"",
     [](const EngineNode& n) { return is_person(n) && int_is(n, "age", FilterOp::kEq, 42) && city_c7(n); }},
    {"MATCH Person FETCH name RANK BY score DESC", [](const EngineNode& n) { return is_person(n); }},
};

// The share of the co-access report (CacheWarmer::record_access) in the
// scan's batch read of every node: the report timed on a warmer of its own,
// with the same ids, after a few reports have filled it.
double warmer_share(Fixture& f) {
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= f.persons + 2000; ++id) ids.push_back(id);
  uint64_t t0 = thread_cpu_ns();
  auto nodes = f.engine->get_many(ids);
  const uint64_t read_ns = thread_cpu_ns() - t0;
  if (!nodes.ok()) return 0.0;
  CacheWarmer warmer;
  for (int i = 0; i < 3; ++i) warmer.record_access(ids);
  t0 = thread_cpu_ns();
  for (int i = 0; i < 100; ++i) warmer.record_access(ids);
  const double report_ns = static_cast<double>(thread_cpu_ns() - t0) / 100.0;
  return report_ns / static_cast<double>(read_ns);
}

void BM_Target_Match(benchmark::State& state) {
  Fixture& f = fixture();
  const MatchCase& c = kCases[state.range(0)];
  state.SetLabel(c.text);
  uint64_t parse_ns = 0, plan_ns = 0, build_ns = 0, drain_ns = 0, base_ns = 0;
  size_t rows = 0, base_rows = 0;
  for (auto _ : state) {
    uint64_t t0 = thread_cpu_ns();
    auto parsed = parse_statement(c.text);
    uint64_t t1 = thread_cpu_ns();
    LogicalPlan plan = LogicalPlan::from_query(std::get<Query>(std::move(parsed->value)));
    uint64_t t2 = thread_cpu_ns();
    auto root = planner::build_pipeline(plan, f.engine);
    uint64_t t3 = thread_cpu_ns();
    std::vector<EngineNode> out;
    if (!(*root)->open().ok()) state.SkipWithError("open");
    while (true) {
      auto r = (*root)->next();
      if (!r.ok() || !*r) break;
      out.push_back(std::move(**r));
    }
    (void)(*root)->close();
    uint64_t t4 = thread_cpu_ns();
    rows = out.size();
    std::vector<EngineNode> all = *f.engine->scan_all_nodes();
    std::vector<EngineNode> kept;
    for (EngineNode& n : all) {
      if (c.test(n)) kept.push_back(std::move(n));
    }
    uint64_t t5 = thread_cpu_ns();
    base_rows = kept.size();
    parse_ns += t1 - t0;
    plan_ns += t2 - t1;
    build_ns += t3 - t2;
    drain_ns += t4 - t3;
    base_ns += t5 - t4;
  }
  const double n = static_cast<double>(state.iterations());
  const double total = static_cast<double>(parse_ns + plan_ns + build_ns + drain_ns);
  state.counters["parse_us"] = parse_ns / n / 1e3;
  state.counters["plan_us"] = plan_ns / n / 1e3;
  state.counters["build_us"] = build_ns / n / 1e3;
  state.counters["drain_ms"] = drain_ns / n / 1e6;
  state.counters["total_ms"] = total / n / 1e6;
  state.counters["baseline_ms"] = base_ns / n / 1e6;
  state.counters["ratio"] = total / static_cast<double>(base_ns);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_ok"] = rows == base_rows ? 1 : 0;
  state.counters["true_fraction"] = static_cast<double>(base_rows) / static_cast<double>(f.persons);
  auto parsed = parse_statement(c.text);
  const Query& q = std::get<Query>(parsed->value);
  double estimate = 1.0;
  if (q.where_clause) {
    for (const Condition& cond : *q.where_clause) {
      if (const auto* r = std::get_if<RelationalCondition>(&cond)) {
        estimate *= FieldStats::selectivity(*f.engine, r->field, r->op, r->value);
      }
    }
  }
  state.counters["estimate"] = estimate;
  state.counters["warmer_share"] = warmer_share(f);
}
BENCHMARK(BM_Target_Match)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SelectJoin(benchmark::State& state) {
  Fixture& f = fixture();
  Executor exec(f.engine);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = exec.execute_hybrid("SELECT * FROM Manager m JOIN Office o ON m.office = o.office_id");
    if (!r.ok()) state.SkipWithError("join");
    rows = r.ok() ? r->read()->nodes.size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SelectJoin)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorkedExample(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string text =
      "MATCH Person SIGUE 1..3 \"knows\" TYPE Person AS friend f AS OF 1700000000000 "
      "WHERE age >= 30 AND bio ~ \"graphs\" AND city = \"c7\" FETCH name, age "
      "RANK BY age DESC WITH TEMPERATURE 0.2 ROLE \"analyst\" PROFILE keyword";
  for (auto _ : state) {
    auto parsed = parse_statement(text);
    LogicalPlan plan = LogicalPlan::from_query(std::get<Query>(std::move(parsed->value)));
    auto root = planner::build_pipeline(plan, f.engine);
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_WorkedExample)->Unit(benchmark::kMicrosecond);

std::string cell(const EngineNode& n, const char* name) {
  const FieldValue* v = field(n, name);
  if (!v) return "";
  if (const std::string* s = v->if_string()) return *s;
  if (const int64_t* i = v->if_int()) return std::to_string(*i);
  if (const double* d = v->if_float()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  return "";
}

void dump_rows(const char* path) {
  Fixture f(bench::sized<size_t>(100000, 2000), /*keep=*/true);
  std::FILE* out = std::fopen(path, "w");
  if (!out) std::abort();
  for (const EngineNode& n : f.rows) {
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", cell(n, "type").c_str(),
                 node_id_to_string(n.id).c_str(), cell(n, "age").c_str(), cell(n, "city").c_str(),
                 cell(n, "name").c_str(), cell(n, "score").c_str(),
                 (cell(n, "office") + cell(n, "office_id")).c_str());
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("ZV_VOV_DUMP")) {
    dump_rows(path);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
