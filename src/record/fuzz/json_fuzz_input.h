// Fuzz input for the JSON readers: the first byte chooses raw text (the
// bytes as they are) or token text (each byte picks a fragment of the
// documents the readers expect: brackets, member names, variant names,
// numbers, escapes), so that the fuzzer reaches deep into valid structure
// without a dictionary file. Fuzz-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/foundation/boxed_error.h"
#include "src/foundation/error.h"

namespace zv::fuzzing {

inline constexpr std::string_view kJsonFuzzTokens[] = {
    "{", "}", "[", "]", ":", ",", " ", "\n", "\"", "null", "true", "false", "0", "-1", "7", "1.5",
    "1e300", "1e400", "-0", "18446744073709551616", "4294967296", "\\u00e9", "\\ud83d\\ude00",
    "\\uD800", "\\n", "\\", "\xC3\xA9", "\xFF", "\"namespace\"", "\"key\"", "\"payload\"",
    "\"metadata\"", "\"vector\"", "\"sparse_vector\"", "\"ttl_ms\"", "\"valid_at_ms\"",
    "\"confidence_class\"", "\"confidence\"", "\"derived_from\"", "\"quarantine\"",
    "\"schema_version\"", "\"created_at_ms\"", "\"updated_at_ms\"", "\"version\"",
    "\"expires_at_ms\"", "\"superseded_by\"", "\"quarantined_at_ms\"", "\"String\"", "\"Int\"",
    "\"Float\"", "\"Bool\"", "\"DateTime\"", "\"ListString\"", "\"ListInt\"", "\"ListFloat\"",
    "\"ListBool\"", "\"ListDateTime\"", "\"Null\"", "\"Asserted\"", "\"Derived\"",
    "\"2024-05-01T12:00:00Z\"", "\"2024-05-01T12:00:60+02:00\"", "\"2024-02-30T00:00:00Z\"",
    "\"7\"", "\"42\"", "\"07\"", "\"x\"", "\"a\"", "\"\"",
};

inline std::string json_fuzz_text(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  if ((data[0] & 1) == 0) return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kCount = sizeof(kJsonFuzzTokens) / sizeof(kJsonFuzzTokens[0]);
  std::string out;
  for (size_t i = 1; i < size; ++i) out.append(kJsonFuzzTokens[data[i] % kCount]);
  return out;
}

// Every refusal of the readers is a Serialization error with a position.
inline void expect_positioned(const ZolvaError& e) {
  if (e.kind() != ZolvaErrorKind::kSerialization) std::abort();
  const BoxedError box = e.source();
  const auto* json = dynamic_cast<const JsonError*>(box.get());
  if (json == nullptr || !json->has_position() || json->raw_message().empty()) std::abort();
}

}  // namespace zv::fuzzing
