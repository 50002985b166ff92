// The error event of an operation's span: runs the operation's body and,
// when it fails, logs "<op> failed" with the error at level error before the
// result goes back to the caller. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace zv {

inline constexpr std::string_view kSdkTraceTarget = "zolva::sdk";

template <typename F>
auto traced(std::string_view op, F&& body) -> decltype(body()) {
  auto result = body();
  if (!result.ok()) {
    ZV_ERROR(kSdkTraceTarget, std::string(op) + " failed", {"error", result.error().message()});
  }
  return result;
}

}  // namespace zv
