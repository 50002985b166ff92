// Test helpers for the JSON readers: the message and position of a reader
// error, so tables can state the exact text a refusal must carry.
// Test-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/foundation/boxed_error.h"
#include "src/foundation/error.h"

namespace zv::testing {

struct JsonFailure {
  std::string message;  // without the position suffix
  uint64_t line = 0;
  uint64_t column = 0;
  bool has_position = false;
};

// The reader error inside a Serialization error; an empty message with a
// note when the error is of another kind.
inline JsonFailure json_failure(const ZolvaError& e) {
  JsonFailure f;
  const BoxedError box = e.source();
  const auto* json = dynamic_cast<const JsonError*>(box.get());
  if (e.kind() != ZolvaErrorKind::kSerialization || json == nullptr) {
    f.message = "<not a JSON error: " + e.message() + ">";
    return f;
  }
  f.message = json->raw_message();
  f.line = json->line();
  f.column = json->column();
  f.has_position = json->has_position();
  return f;
}

}  // namespace zv::testing
