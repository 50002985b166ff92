// The UTF-8 rule of stored text: a node whose field names or text values are
// not valid UTF-8 would be stored and then fail to decode, so every write
// path refuses it before anything is written. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "src/foundation/error.h"
#include "src/record/engine_node.h"
#include "src/record/field_value.h"

namespace zv {

inline constexpr std::string_view kFieldPayload = "payload";
inline constexpr std::string_view kKeyNotUtf8 = "key must be valid UTF-8";
inline constexpr std::string_view kPayloadNotUtf8 = "payload must be valid UTF-8";
inline constexpr std::string_view kMetadataNotUtf8 =
    "metadata names and text values must be valid UTF-8";

// Whether a text or text-list value is valid UTF-8 (other kinds always are).
bool text_value_is_utf8(const FieldValue& value);

// The Validation error put gives for the same bytes: on "key" for the
// record's key field, "payload" for its payload field, "metadata" for any
// other field name or text value.
ZolvaStatus check_node_text(const EngineNode& node);

}  // namespace zv
