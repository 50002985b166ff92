// The columnar batch insert's pieces that other code can share: the length
// check of the optional columns against the keys and the row builder that
// turns N rows of parallel columns into core record inputs. Need the
// interpreter lock (metadata dicts are read); not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "src/record/memory_input.h"

namespace zv::py {

// Each given column (payloads, metadatas, namespaces, ttls, in that order)
// must hold `keys` entries; the first that does not raises ValueError
// "<name>.len() (<len>) must equal keys.len() (<keys>)".
PyStatus check_batch_column_lengths(size_t keys, std::optional<size_t> payloads,
                                    std::optional<size_t> metadatas, std::optional<size_t> namespaces,
                                    std::optional<size_t> ttls);

}  // namespace zv::py

namespace zv::py::lib {

// The columns of a raw batch; absent columns take the defaults ("" payload,
// no metadata, namespace "default", no TTL). A metadatas item is None or a
// dict; a ttls item none or a TTL in milliseconds.
struct BatchColumns {
  std::vector<std::string> keys;
  std::optional<std::vector<std::string>> payloads;
  std::optional<std::vector<PyRef>> metadatas;
  std::optional<std::vector<std::string>> namespaces;
  std::optional<std::vector<std::optional<uint64_t>>> ttls;
};

// N record inputs from the columns, row i from entry i of each and the
// vector `row(i)`. A metadatas item that is not a dict raises the standard
// type error naming dict; the first failing row ends the build.
PyResult<std::vector<MemoryInput>> rows_to_memory_inputs(size_t n, const BatchColumns& columns,
                                                         const std::function<std::vector<float>(size_t)>& row);

}  // namespace zv::py::lib
