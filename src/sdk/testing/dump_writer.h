// Test support for bulk imports: dump bytes (header and JSON body) from
// write requests, as a dump producer would write them. The metadata, vector
// and sparse vector take the JSON forms the export writer gives them.
// Test-only; pure.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "src/record/export_line.h"
#include "src/record/memory_input.h"
#include "src/sdk/dump_format.h"

namespace zv::sdk_testing {

inline nlohmann::json dump_record_json(const MemoryInput& in) {
  MemoryExportLine line;
  line.metadata = in.metadata;
  line.vector = in.vector;
  line.sparse_vector = in.sparse_vector;
  std::string text;
  line.append_json(&text);
  const nlohmann::json parsed = nlohmann::json::parse(text);
  nlohmann::json j = {{"namespace", in.ns}, {"key", in.key}, {"payload", in.payload},
                      {"metadata", parsed["metadata"]}};
  if (in.vector) j["vector"] = parsed["vector"];
  if (in.sparse_vector) j["sparse_vector"] = parsed["sparse_vector"];
  if (in.ttl_ms) j["ttl_ms"] = *in.ttl_ms;
  if (in.valid_at_ms) j["valid_at_ms"] = *in.valid_at_ms;
  if (in.confidence_class) j["confidence_class"] = std::string(confidence_class_text(*in.confidence_class));
  if (in.confidence) j["confidence"] = *in.confidence;
  if (in.derived_from) j["derived_from"] = *in.derived_from;
  if (in.quarantine) j["quarantine"] = true;
  return j;
}

// The 17-byte header with the given count.
inline std::string dump_header(uint64_t count, uint8_t version = kDumpFormatVersion) {
  std::string out(kDumpMagic);
  out.push_back(static_cast<char>(version));
  coding::put_u64_le(&out, count);
  return out;
}

// A whole dump; `count` overrides the declared record count.
inline std::string dump_bytes(const std::vector<MemoryInput>& inputs,
                              std::optional<uint64_t> count = std::nullopt) {
  nlohmann::json body = nlohmann::json::array();
  for (const MemoryInput& in : inputs) body.push_back(dump_record_json(in));
  return dump_header(count.value_or(inputs.size())) + body.dump();
}

}  // namespace zv::sdk_testing
