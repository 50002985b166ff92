// The steps every gated Client method shares once its arguments are
// extracted: entering the client's gate (RuntimeError "database is closing"
// once `close` began) and calling the core on the client's handle with the
// interpreter lock released, a core error mapped to its exception before the
// lock is taken back. The guard and the lock scope undo themselves on every
// path out, panics included.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/panic.h"
#include "python/src/batch_runner.h"
#include "python/src/client.h"
#include "python/src/error_mapping.h"
#include "python/src/gate.h"
#include "python/src/py_err.h"
#include "python/src/py_ref.h"

namespace zv::py {

// The refusal of a call that finds its client closing.
inline PyErr closing_error() { return PyErr::lazy(PyExc_RuntimeError, "database is closing"); }

inline PyResult<std::unique_ptr<GateGuard>> enter_gate(const ClientState& client) {
  std::unique_ptr<GateGuard> guard = client.gate->enter();
  if (!guard) return py_fail(closing_error());
  return guard;
}

// Runs op(db) -> ZolvaResult<T> with the lock released and hands the core's
// result back where it was built, for the caller to take apart (and to map
// its error) with the lock held. The caller's borrow of the client keeps
// the handle in place for the call: nothing replaces a client's handle while
// it is borrowed, and the handle's methods are safe from any thread.
template <class Op>
auto call_core_raw(const EmbeddedDb& db, Op&& op) -> std::optional<decltype(op(db))> {
  std::optional<decltype(op(db))> result;
  {
    ReleaseGil unlocked;
    result.emplace(op(db));
  }
  return result;
}

// Runs op(db) -> ZolvaResult<T> with the lock released (see call_core_raw).
template <class T, class Op>
PyResult<T> call_core(const EmbeddedDb& db, Op&& op) {
  std::optional<T> value;
  PyRef error;
  {
    ReleaseGil unlocked;
    auto result = op(db);
    if (result.ok()) {
      value.emplace(std::move(result).value());
    } else {
      error = to_py_err(std::move(result).error());
    }
  }
  if (error) return py_fail(PyErr::from_instance(std::move(error)));
  return std::move(*value);
}

// call_core for operations that give only a status; success gives true.
template <class Op>
PyStatus call_core_status(const EmbeddedDb& db, Op&& op) {
  ZV_TRY((call_core<bool>(db, [&](const EmbeddedDb& clone) -> ZolvaResult<bool> {
    ZolvaStatus done = op(clone);
    if (!done.ok()) return make_unexpected(std::move(done).error());
    return true;
  })));
  return {};
}

// Runs a batch of job(i) -> ZolvaResult<T> over the data-parallel pool with
// the lock released once for the whole batch. Pool threads never touch the
// interpreter: the picked core error is mapped once the lock is back, and a
// job's panic is raised again here, on the calling thread, for the
// trampoline.
template <class T, class Job>
PyResult<std::vector<T>> run_batch_unlocked(size_t n, lib::BatchErrorPick pick, Job&& job) {
  lib::BatchOutcome<T, ZolvaError> outcome;
  {
    ReleaseGil unlocked;
    outcome = lib::run_batch<T, ZolvaError>(n, pick, job);
  }
  if (outcome.panic) panic(*outcome.panic);
  if (outcome.error) return py_fail(PyErr::from_instance(to_py_err(std::move(*outcome.error))));
  return std::move(outcome.results);
}

}  // namespace zv::py
