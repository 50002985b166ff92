// The fields of an operation's trace span, made only when some sink records
// spans: a span is inert otherwise, and its fields would be built for
// nothing on every call; and the error event of a failed operation.
#pragma once

#include <string>

#include "platform/log.h"

namespace zv {

template <class Make>
log::Fields span_fields(Make&& make) {
  return log::enabled(log::Level::kTrace) ? make() : log::Fields{};
}

// Runs an operation's body and reports its failure as an error event
// "<what> failed" under the log target.
template <class Body>
auto run_traced(const char* target, const char* what, Body&& body) -> decltype(body()) {
  auto result = body();
  if (!result.ok()) {
    ZV_ERROR(target, std::string(what) + " failed", {"error", result.error().message()});
  }
  return result;
}

}  // namespace zv
