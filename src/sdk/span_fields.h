// The fields of an operation's trace span, made only when some sink records
// spans: a span is inert otherwise, and its fields would be built for
// nothing on every call.
#pragma once

#include "platform/log.h"

namespace zv {

template <class Make>
log::Fields span_fields(Make&& make) {
  return log::enabled(log::Level::kTrace) ? make() : log::Fields{};
}

}  // namespace zv
