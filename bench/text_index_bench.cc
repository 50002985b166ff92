// Text index hot paths: the index tokenizer on ASCII prose and on mixed UTF-8
// beside a plain byte loop that only splits ASCII letters and digits; token
// statistics with posting encoding, posting decoding, query parsing; and the
// keyword candidate lookup (df through the cache, prefix scan of the posting
// prefix, decoding of every posting) over 100,000 Zipf documents, beside
// SQLite FTS5 (Python's sqlite3, bench/text_fts5_bench.py) counting the same
// token's matches over the same documents in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/zipf_docs.h"
#include "src/backends/in_memory_backend.h"
#include "src/foundation/node_id.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_query.h"
#include "src/text/text_stats_cache.h"
#include "src/text/text_tokenizer.h"

namespace zv::text {
namespace {

// Capitals and digits are mixed in so that lower-casing and number tokens get exercised. The
// generators below index with % 20, which must match the number of entries.
const char* kWords[] = {"the",    "memory", "agent",  "stored", "Record", "of",     "a",
                        "travel", "plan",   "budget", "hotel",  "flight", "2024",   "user",
                        "said",   "that",   "Paris",  "in",     "May",    "meeting"};

// The fixed seed gives the same text on every call, so the tokenizer and the plain byte loop see
// identical input. The result can run past the requested size by at most 8 bytes, as the last word
// is kept whole.
std::string ascii_prose(size_t bytes) {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % 20];
    out += (rng() % 8 == 0) ? ", " : " ";
  }
  return out;
}

// Prose with every fourth word in Cyrillic, Greek, CJK or accented Latin.
std::string mixed_text(size_t bytes) {
  // A hex escape takes in every hex digit that follows it, so a word that continues with a letter
  // from a to f after an escape would need its literal split. The 'v' after \xAF ends that escape
  // by itself.
  const char* foreign[] = {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                           "\xCE\xB3\xCE\xB5\xCE\xB9\xCE\xAC", "\xE4\xBD\xA0\xE5\xA5\xBD",
                           "caf\xC3\xA9", "na\xC3\xAFve"};
  std::mt19937 rng(9);
  std::string out;
  while (out.size() < bytes) {
    out += (rng() % 4 == 0) ? foreign[rng() % 5] : kWords[rng() % 20];
    out += ' ';
  }
  return out;
}

void BM_TokenizeAscii(benchmark::State& state) {
  const std::string text = ascii_prose(1 << 20);
  for (auto _ : state) {
    size_t n = 0;
    // Summing token lengths gives the callback a result that depends on every token, so the work
    // cannot be dropped.
    for_each_token(text, [&](std::string_view t) { n += t.size(); });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeAscii);

void BM_TokenizeMixedUtf8(benchmark::State& state) {
  const std::string text = mixed_text(1 << 20);
  for (auto _ : state) {
    size_t n = 0;
    for_each_token(text, [&](std::string_view t) { n += t.size(); });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeMixedUtf8);

// The reference: split ASCII letters and digits, no lower-casing, no
// non-ASCII rules, tokens handed out as views of the input.
void BM_PlainByteLoopAscii(benchmark::State& state) {
  const std::string text = ascii_prose(1 << 20);
  for (auto _ : state) {
    size_t n = 0;
    size_t start = 0;
    bool in = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Setting bit 0x20 folds capitals onto small letters, so 'P' (0x50) becomes 'p' (0x70) and
      // one range test covers both. Bytes from 0x80 up stay above 'z' and act as separators.
      const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
      if (alnum && !in) {
        start = i;
        in = true;
      } else if (!alnum && in) {
        std::string_view t(text.data() + start, i - start);
        benchmark::DoNotOptimize(t.data());
        n += t.size();
        in = false;
      }
    }
    // A token that reaches the end of the text has no separator to close it, so it is counted
    // here.
    if (in) n += text.size() - start;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainByteLoopAscii);

// token_stats of a 30-word record plus the encoding of its postings; time
// per token of the record.
void BM_TokenStatsAndPostingEncode(benchmark::State& state) {
  const std::string doc = ascii_prose(200);
  // Counted before the loop, so this extra tokenizing is not timed.
  const size_t tokens = tokenize(doc).size();
  std::string buf;
  for (auto _ : state) {
    TextTokenStats s = token_stats(doc);
    for (const auto& [token, tf] : s.term_frequencies) {
      // The encoder appends, so without this the buffer would grow through the whole run. Reusing
      // one string also avoids an allocation per posting.
      buf.clear();
      // The lookup is dereferenced unchecked: it relies on every token in term_frequencies having
      // an entry in positions.
      append_text_posting(&buf, 123456789, tf, s.positions.find(token)->second);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens));
}
BENCHMARK(BM_TokenStatsAndPostingEncode);

void BM_PostingDecode(benchmark::State& state) {
  // The term frequency of 2 agrees with the two positions given.
  const std::string value = encode_text_posting(NodeId{0x0123456789ABCDEFull} << 60, 2, {3, 17});
  for (auto _ : state) {
    auto p = decode_text_posting(value);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostingDecode);

void BM_ParseQuery10Words(benchmark::State& state) {
  const std::string q = "Travel plans for \"Paris in May\" with the hotel budget, flights";
  for (auto _ : state) {
    auto parsed = parse_text_query(q);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseQuery10Words)->Unit(benchmark::kMicrosecond);

// ---- Keyword candidate lookup -------------------------------------------

constexpr std::string_view kNs = "bench";

// Everything the lookup benchmarks share, filled once by corpus() and then kept for the life of
// the process.
struct Corpus {
  InMemoryBackend backend;
  TextStatsCaches caches;
  std::vector<std::string> docs;
  std::map<std::string, uint64_t> df;
  // The tokens closest to df 10, 10,000 and 75,000 (scaled in smoke runs).
  std::vector<std::string> probes;
  // Filled from the script's output and keyed by token. A probe without an entry simply gets no
  // FTS5 counter.
  std::map<std::string, double> fts5_ns_per_query;
};

// Writes one document per line to a temporary file, passes its path and the probes to the Python
// script, and reads back lines of token, match count and nanoseconds per query. Needs docs and
// probes to be filled first.
void run_fts5(Corpus* c) {
  const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string docs_path = dir + "/zv_text_bench_docs.txt";
  {
    // The enclosing block closes and flushes the stream before the script opens the file.
    std::ofstream out(docs_path);
    for (const auto& d : c->docs) out << d << '\n';
  }
  // Appended piece by piece: GCC 12 reports a false out-of-bounds copy for a
  // chain of concatenated temporaries at -O2.
  std::string cmd = "\"" ZV_BENCH_PYTHON "\" \"" ZV_BENCH_DIR "/text_fts5_bench.py\" \"";
  cmd += docs_path;
  cmd += "\" ";
  cmd += bench::smoke() ? "0.01" : "0.5";
  for (const auto& t : c->probes) cmd += " " + t;
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char token[64];
    unsigned long long count = 0;
    double ns = 0;
    // Stops at the end of output or at the first line that does not parse. The width of 63 leaves
    // room for the NUL in the 64-byte buffer.
    while (std::fscanf(p, "%63s %llu %lf", token, &count, &ns) == 3) {
      c->fts5_ns_per_query[token] = ns;
    }
    // Waits for the script to exit, so the documents file is removed only after its reader is
    // done.
    pclose(p);
  }
  std::remove(docs_path.c_str());
}

// The first caller pays for building the index and running FTS5, both outside its timing loop;
// later calls return the same object.
Corpus* corpus() {
  static Corpus* c = [] {
    auto* c = new Corpus;
    const size_t kDocs = bench::sized<size_t>(100000, 4000);
    const size_t kWordsPerDoc = 30;
    bench::ZipfDocs docs;
    std::vector<BatchOp> batch;
    for (size_t d = 0; d < kDocs; ++d) {
      std::string doc = docs.next(kWordsPerDoc);
      const std::string key = "doc-" + std::to_string(d);
      TextTokenStats s = token_stats(doc);
      for (const auto& [token, tf] : s.term_frequencies) {
        batch.push_back(BatchOp::put(Partition::kTextIndex, posting_key(kNs, token, key),
                                     encode_text_posting(d + 1, tf, s.positions[token])));
        // Counts documents, not occurrences: a token found three times in one document has a
        // single term_frequencies entry and adds 1.
        ++c->df[token];
      }
      c->docs.push_back(std::move(doc));
      // Checked after each whole document, so a batch may exceed 10,000 by part of one document's
      // postings. This bounds the memory held by pending writes.
      if (batch.size() > 10000) {
        (void)c->backend.write_batch(std::move(batch));
        // A moved-from vector has an unspecified state; clearing it makes it empty for the next
        // documents.
        batch.clear();
      }
    }
    // Document frequencies are final only after the last document, so the statistics are written
    // here, together with the postings left over from the loop.
    for (const auto& [token, df] : c->df) {
      batch.push_back(BatchOp::put(Partition::kTextIndex, term_stats_key(kNs, token),
                                   encode_term_stats(df)));
    }
    (void)c->backend.write_batch(std::move(batch));
    const double scale = static_cast<double>(kDocs) / 100000.0;
    // A smoke run has 4,000 documents, so the scale is 0.04 and the targets become 10, 400 and
    // 3,000. The first target is not scaled.
    for (double target : {10.0, 10000.0 * scale, 75000.0 * scale}) {
      std::string best;
      double best_gap = 1e18;
      for (const auto& [token, df] : c->df) {
        const double gap = std::fabs(static_cast<double>(df) - target);
        // The strict comparison keeps the first of equally close tokens in map order, so the
        // choice is repeatable. The starting gap of 1e18 lets the first token always win.
        if (gap < best_gap) {
          best_gap = gap;
          best = token;
        }
      }
      c->probes.push_back(best);
    }
    run_fts5(c);
    return c;
  }();
  return c;
}

// The argument indexes the probes, from the rarest target to the most common.
void BM_KeywordCandidates(benchmark::State& state) {
  Corpus* c = corpus();
  const std::string& token = c->probes[static_cast<size_t>(state.range(0))];
  const std::string prefix = posting_prefix(kNs, token);
  uint64_t postings = 0;
  for (auto _ : state) {
    auto df = text_term_stats(c->backend, c->caches, kNs, token);
    auto it = c->backend.prefix_iter(Partition::kTextIndex, prefix);
    uint64_t tf_sum = 0;
    // Pulls postings one at a time until the iterator is exhausted, and sums their term
    // frequencies so that every decoded value is used.
    while (auto item = (*it)->next()) {
      tf_sum += decode_text_posting((*item)->value)->term_frequency;
      ++postings;
    }
    benchmark::DoNotOptimize(tf_sum);
    benchmark::DoNotOptimize(df);
  }
  const uint64_t per_query = c->df[token];
  // Items are postings over all iterations, so the reported rate is per posting rather than per
  // query.
  state.SetItemsProcessed(static_cast<int64_t>(postings));
  state.counters["postings"] = static_cast<double>(per_query);
  auto it = c->fts5_ns_per_query.find(token);
  if (it != c->fts5_ns_per_query.end() && per_query > 0) {
    // Divides the query time by the document frequency to get the same unit: 50,000 ns for 10,000
    // matching documents gives 5 ns per posting.
    state.counters["fts5_ns_per_posting"] = it->second / static_cast<double>(per_query);
  }
}
BENCHMARK(BM_KeywordCandidates)->Arg(0)->Arg(1)->Arg(2);

// The backend's share alone: the prefix scan without decoding.
void BM_PostingScanOnly(benchmark::State& state) {
  Corpus* c = corpus();
  const std::string& token = c->probes[static_cast<size_t>(state.range(0))];
  const std::string prefix = posting_prefix(kNs, token);
  uint64_t postings = 0;
  for (auto _ : state) {
    // Collects all pairs in one call instead of stepping an iterator as the lookup above does.
    auto pairs = c->backend.scan_prefix(Partition::kTextIndex, prefix);
    postings += pairs->size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(postings));
}
// Runs only the two more frequent probes; the one near 10 postings is left out.
BENCHMARK(BM_PostingScanOnly)->Arg(1)->Arg(2);

}  // namespace
}  // namespace zv::text

BENCHMARK_MAIN();
