/*
 * Turns misread Results into panics, out of line so that the header needs only declarations and
 * not the panic header.
 */
#include "platform/result.h"

#include "platform/panic.h"

namespace zv::result_detail {

void wrong_side(bool wanted_value) {
  panic(wanted_value ? "a Result holding an error was read as a value"
                     : "a Result holding a value was read as an error");
}

void value_of_error(const std::string& error) {
  panic("a Result holding an error was read as a value: " + error);
}

}  // namespace zv::result_detail
