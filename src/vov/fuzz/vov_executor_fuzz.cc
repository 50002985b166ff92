// Runs fuzzed statements through Executor::execute_hybrid against a
// memory-mode engine holding a 50-node graph (rebuilt every 1,000 inputs, as
// writes change it). Inputs are read as the parser's fuzz target reads them,
// raw text or token sequences. The engine has one small in-memory segment,
// so no input leads to an allocation the fuzz runner refuses.
// Checks: no crash or sanitizer finding; the query memory counter is back at
// 0 after every input; every error is one the executor or the engine names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/backends/in_memory_backend.h"
#include "src/index/hnsw_index.h"
#include "src/storage/storage_engine.h"
#include "src/vov/executor.h"
#include "src/vov/fuzz/statement_text.h"
#include "src/vov/query_memory.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::shared_ptr<zv::StorageEngine> fixture_engine() {
  using namespace zv;
  EngineParts parts;
  parts.config.backend = BackendKind::kInMemory;
  parts.backend = std::make_shared<InMemoryBackend>();
  parts.vector_index = std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::in_memory());
  parts.segments.push_back(VFile::in_memory(8u << 20));
  std::shared_ptr<StorageEngine> engine = StorageEngine::assemble(std::move(parts));
  const char* cities[] = {"oslo", "rome", "lima"};
  for (NodeId id = 1; id <= 50; ++id) {
    EngineNode n = EngineNode::create(id);
    const uint64_t k = static_cast<uint64_t>(id);
    n.set_field("type", FieldValue::string(k % 5 == 0 ? "Office" : "Person"));
    n.set_field("age", FieldValue::integer(static_cast<int64_t>(k * 7 % 90)));
    n.set_field("city", FieldValue::string(cities[k % 3]));
    n.set_field("name", FieldValue::string("n" + std::to_string(k)));
    n.set_field("bio", FieldValue::string(k % 2 ? "likes graphs" : "cooks"));
    n.set_field("_owner_role", FieldValue::string(k % 4 ? "user" : "analyst"));
    if (k % 3 == 0) n.vector = VectorRepr::f32({1.0f, static_cast<float>(k)});
    if (k > 1) n.add_edge(id - 1, 0, 1.0f);
    if (!engine->insert(n).ok()) __builtin_trap();
  }
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<zv::StorageEngine> engine;
  static uint64_t runs = 0;
  if (!engine || runs++ % 1000 == 0) engine = fixture_engine();
  const std::string text = zv::vov::fuzz::statement_text(data, size);
  auto result = zv::vov::Executor(engine).execute_hybrid(text);
  check(zv::vov::query_memory_in_use() == 0);
  if (!result.ok()) {
    using K = zv::ZolvaErrorKind;
    const K kind = result.error().kind();
    check(kind == K::kVov || kind == K::kVovParse || kind == K::kResourceLimit ||
          kind == K::kNotFound || kind == K::kValidation || kind == K::kSchema);
  }
  return 0;
}
