/*
 * Tests a node's fields one by one and stops at the first whose name or text is not valid UTF-8,
 * so a node with several bad fields still gives a single error.
 */
#include "src/record/text_encoding.h"

#include <string>

#include "platform/utf8.h"
#include "src/record/memory_record.h"
#include "src/record/validation.h"

namespace zv {

bool text_value_is_utf8(const FieldValue& value) {
  if (const std::string* text = value.if_string()) return is_valid_utf8(*text);
  if (const std::vector<std::string>* list = value.if_list_string()) {
    for (const std::string& text : *list) {
      if (!is_valid_utf8(text)) return false;
    }
  }
  // Non-text kinds match neither branch and end here, as does an empty list.
  return true;
}

ZolvaStatus check_node_text(const EngineNode& node) {
  for (const auto& [name, value] : node.fields) {
    if (is_valid_utf8(name) && text_value_is_utf8(value)) continue;
    if (name == kZolvaKey)
      return make_unexpected(ZolvaError::validation(std::string(kFieldKey), std::string(kKeyNotUtf8)));
    // Only the name picks the error, whether name or value failed the test.
    if (name == kZolvaPayload)
      return make_unexpected(ZolvaError::validation(std::string(kFieldPayload), std::string(kPayloadNotUtf8)));
    return make_unexpected(ZolvaError::validation(std::string(kFieldMetadata), std::string(kMetadataNotUtf8)));
  }
  return {};
}

}  // namespace zv
