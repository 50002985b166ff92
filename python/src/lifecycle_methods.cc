// Client.supersede and purge_expired: a record's lifecycle from Python. Each
// makes one core call on a handle clone with the lock released; every
// refusal is the core's error turned into its exception.

#include <string>
#include <utility>

#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/instance.h"

namespace zv::py {

namespace {

// The order fixes the slots of `a` in client_supersede: a[0] is the namespace, a[1] the old key,
// a[2] the new one. A reordering here has to be matched there.
constexpr const char* const kSupersedeParams[] = {"namespace", "old_key", "new_key"};

}  // namespace

PyResult<PyRef> client_supersede(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  ZV_TRY(parse_fastcall(ParamList{"supersede", kSupersedeParams, 3}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view ns, extract_str(a[0], "namespace"));
  ZV_ASSIGN_OR_RETURN(std::string_view old_key, extract_str(a[1], "old_key"));
  ZV_ASSIGN_OR_RETURN(std::string_view new_key, extract_str(a[2], "new_key"));

  // Declared after the borrow, so destroyed before it: the gate is left while the client's state
  // is still borrowed, on error returns too.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // db.supersede gives a bare status, while call_core is asked for a value. The lambda therefore
  // answers `true` on success, which ZV_TRY drops; a failure is moved out and becomes the
  // exception.
  ZV_TRY((call_core<bool>(client->db, [&](const EmbeddedDb& db) -> ZolvaResult<bool> {
    ZolvaStatus done = db.supersede(ns, old_key, new_key);
    if (!done.ok()) return make_unexpected(std::move(done).error());
    return true;
  })));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> client_purge_expired(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(uint64_t removed, (call_core<uint64_t>(client->db, [](const EmbeddedDb& db) {
                        return db.purge_expired();
                      })));
  // The gate is left before the result is built, so making the Python int doesn't hold it. An
  // error return above leaves it through the guard's destructor.
  guard.reset();
  PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(removed));
  if (!out) return py_fail_fetch();
  return out;
}

}  // namespace zv::py
