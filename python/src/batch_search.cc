// Client.search_batch and search_batch_requests: every input converted with
// the interpreter lock held, the lock released once for the whole batch, the
// searches run over the data-parallel pool on one handle clone, the lock
// retaken and one result list per input built in input order. A failing
// search fails the batch; core errors are mapped once the lock is back, so
// pool threads never touch the interpreter.

#include <string>
#include <utility>
#include <vector>

#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/instance.h"
#include "python/src/list_conversions.h"
#include "python/src/record_type.h"
#include "python/src/search_args.h"
#include "python/src/search_request.h"
#include "python/src/vectors.h"

namespace zv::py {

namespace {

constexpr const char* const kSearchBatchParams[] = {"vectors", "top_k"};
constexpr const char* const kSearchBatchRequestsParams[] = {"requests", "top_k"};
// Used when top_k is omitted. An explicit None doesn't select it, since extract_u64 refuses None.
constexpr uint64_t kBatchDefaultTopK = 10;

using Neighbors = std::vector<std::pair<NodeId, float>>;
using HitPairs = std::vector<std::pair<MemoryRecord, float>>;

// The input list and top_k of either method, read before the gate.
PyResult<std::pair<std::vector<PyRef>, uint64_t>> batch_args(const char* function,
                                                             std::span<const char* const> params,
                                                             PyObject* const* args, Py_ssize_t nargs,
                                                             PyObject* kwnames) {
  // The second slot is null when top_k is left out; the first is required, so it is filled once
  // parsing succeeds.
  PyObject* a[2];
  ZV_TRY(parse_fastcall(ParamList{function, params, 1}, args, nargs, kwnames, a));
  PyResult<std::vector<PyRef>> listed = extract_object_list(a[0]);
  // The first parameter name labels the error, so one method's note says 'vectors' and the other's
  // 'requests'.
  if (!listed.ok()) return py_fail(with_note(std::move(listed).error(), params[0]));
  uint64_t top_k = kBatchDefaultTopK;
  if (a[1] != nullptr) {
    ZV_ASSIGN_OR_RETURN(top_k, extract_u64(a[1], "top_k"));
  }
  return std::pair{std::move(listed).value(), top_k};
}

}  // namespace

PyResult<PyRef> client_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  ZV_ASSIGN_OR_RETURN(auto parsed, batch_args("search_batch", kSearchBatchParams, args, nargs, kwnames));
  auto& [items, top_k] = parsed;
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));

  // Entered before the vectors are converted, and held until the searches are done. An early
  // return on a bad vector destroys the guard too.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::vector<std::vector<float>> queries;
  queries.reserve(items.size());
  for (const PyRef& item : items) {
    ZV_ASSIGN_OR_RETURN(std::vector<float> query, extract_vector(item.get()));
    queries.push_back(std::move(query));
  }
  // A plain constant copy for the job, which reads it from several threads.
  const uint64_t k = top_k;
  std::vector<Neighbors> found;
  {
    // The block ends the clone's life before the gate is left. The results are declared outside it
    // because they are needed afterwards.
    EmbeddedDb clone = client->db.clone();
    // With this pick the error that reaches the slot first wins: if inputs 3 and 8 both fail and 8
    // finishes first, the caller sees the error of 8.
    ZV_ASSIGN_OR_RETURN(found, run_batch_unlocked<Neighbors>(queries.size(), lib::BatchErrorPick::kFirstInTime,
                                                       [&](size_t i) {
                                                         // Each index runs at most once, so a job can take
                                                         // its query without a lock, and the vector is freed
                                                         // when that job ends.
                                                         std::vector<float> query = std::move(queries[i]);
                                                         return clone.search_vector(query, lib::clamp_top_k(k));
                                                       }));
  }
  // From here on only Python objects are built, so the gate is given up first; the references to
  // the inputs follow.
  guard.reset();
  items.clear();
  return list_to_py(found, [](const Neighbors& neighbors) { return neighbors_to_py_list(neighbors); });
}

PyResult<PyRef> client_search_batch_requests(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  ZV_ASSIGN_OR_RETURN(auto parsed, batch_args("search_batch_requests", kSearchBatchRequestsParams, args,
                                              nargs, kwnames));
  auto& [items, top_k] = parsed;
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::vector<BatchSearchRequest> requests;
  requests.reserve(items.size());
  for (const PyRef& item : items) {
    // The call's top_k goes into the conversion of each request. The first request that can't be
    // converted ends the call before any search starts.
    ZV_ASSIGN_OR_RETURN(BatchSearchRequest request, extract_search_request(item.get(), top_k));
    requests.push_back(std::move(request));
  }
  std::vector<HitPairs> found;
  {
    EmbeddedDb clone = client->db.clone();
    // Unlike search_batch this reports the lowest failing position among the requests that ran:
    // when 3 and 8 both fail, the error of 3 wins whichever finished first. A request skipped
    // after the stop can't be reported.
    ZV_ASSIGN_OR_RETURN(found, run_batch_unlocked<HitPairs>(requests.size(), lib::BatchErrorPick::kLeftmost,
                                                      [&](size_t i) -> ZolvaResult<HitPairs> {
                                                        // Takes the request out of its own slot, which no
                                                        // other job touches. Only its options are moved into
                                                        // the search; the method is a separate member and
                                                        // stays readable.
                                                        BatchSearchRequest request = std::move(requests[i]);
                                                        ZV_ASSIGN_OR_RETURN(
                                                            std::vector<SearchHit> hits,
                                                            clone.search(std::move(request.options),
                                                                         request.method));
                                                        HitPairs pairs = hit_pairs(std::move(hits));
                                                        // The pairs wait in their result slot until the
                                                        // whole batch has finished, so spare capacity would
                                                        // add up over many requests.
                                                        pairs.shrink_to_fit();
                                                        return pairs;
                                                      }));
  }
  guard.reset();
  items.clear();
  // Takes each hit list by mutable reference and moves its records into the conversion, so found
  // is used up by this call.
  return list_to_py(found, [](HitPairs& hits) { return search_hits_to_py_list(std::move(hits)); });
}

}  // namespace zv::py
