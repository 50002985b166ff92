// The parse of VOV statements: the worked example with every clause, WHERE
// lists of 10, 100 and 1,000 conditions, nested subqueries and a 1 MiB string
// literal. The parser runs once per query; its time should grow linearly
// with the text (ten times the conditions at most twelve times the time).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_smoke.h"
#include "src/vov/parser.h"

namespace zv {
namespace {

constexpr const char* kWorkedExample =
    "MATCH Person SIGUE 1..3 \"knows\" TYPE Person AS friend f AS OF 1700000000000 "
    "WHERE age >= 30 AND bio ~ \"graphs\" AND emb ~ \"graphs\", min = 0.8 FETCH name, age "
    "RANK BY age DESC WITH TEMPERATURE 0.2 ROLE \"analyst\" PROFILE hybrid rrf_k 60 candidate_k 100";

void run_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = vov::parse_statement(text);
    if (!r || !r->rest.empty()) {
      state.SkipWithError("the statement did not parse whole");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParseWorkedExample(benchmark::State& state) { run_parse(state, kWorkedExample); }
BENCHMARK(BM_ParseWorkedExample);

// MATCH Doc WHERE f0 = 0 AND f1 >= 1.5 AND f2 ~ "two" AND ...
void BM_ParseAndConditions(benchmark::State& state) {
  std::string text = "MATCH Doc WHERE ";
  for (int64_t k = 0; k < state.range(0); ++k) {
    if (k > 0) text += " AND ";
    const std::string f = "f" + std::to_string(k);
    switch (k % 3) {
      case 0: text += f + " = " + std::to_string(k); break;
      case 1: text += f + " >= " + std::to_string(k) + ".5"; break;
      default: text += f + " ~ \"word " + std::to_string(k) + "\""; break;
    }
  }
  run_parse(state, text);
}
BENCHMARK(BM_ParseAndConditions)->Arg(10)->Arg(100)->Arg(1000);

// Subqueries nested this deep, two conditions per level: each nested
// statement is parsed once however the alternatives around it fall.
void BM_ParseNestedSubqueries(benchmark::State& state) {
  const int64_t depth = state.range(0);
  std::string text;
  for (int64_t level = 0; level <= depth; ++level)
    text += "SELECT id FROM T WHERE a = 1 AND b ~ \"x\" AND " + std::string(level < depth ? "s = (" : "z = 0");
  text += std::string(static_cast<size_t>(depth), ')');
  run_parse(state, text);
}
BENCHMARK(BM_ParseNestedSubqueries)->Arg(1)->Arg(8)->Arg(32);

// MATCH Doc WHERE body = "<1 MiB>"
void BM_ParseLongLiteral(benchmark::State& state) {
  const size_t n = bench::sized<size_t>(1 << 20, 1 << 14);
  std::string literal;
  literal.reserve(n);
  for (size_t k = 0; literal.size() < n; ++k) literal += (k % 16 == 15) ? "\\\" " : "lorem ipsum ";
  run_parse(state, "MATCH Doc WHERE body = \"" + literal + "\"");
}
BENCHMARK(BM_ParseLongLiteral);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
