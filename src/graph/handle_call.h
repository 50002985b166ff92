// The frame of the handle's read-only graph operations: a span named after
// the operation, the engine taken from the handle (NotInitialized once
// closed), the work, and an error event on failure. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/log.h"
#include "src/sdk/embedded_db.h"

namespace zv::graph {

inline constexpr std::string_view kGraphLogTarget = "zolva::sdk::graph";

template <class T, class Run>
ZolvaResult<T> with_engine(const EmbeddedDb& db, std::string name, log::Fields fields, Run run) {
  log::Span span(std::move(name), std::move(fields));
  auto result = [&]() -> ZolvaResult<T> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
    return run(*engine);
  }();
  if (!result.ok()) ZV_ERROR(kGraphLogTarget, "operation failed", {"error", result.error().message()});
  return result;
}

}  // namespace zv::graph
