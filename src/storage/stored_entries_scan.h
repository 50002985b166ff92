// A pass over the stored nodes that hands each one over as its scanned
// field entries (as scan_node_metadata lists them, borrowed from the stored
// value) with its flags and confidence score, never decoding a field: a
// reader that needs a few values of every record copies none. The pieces
// of that pass are also offered one node at a time, for a walk of
// partition 0 that has other work per node (the open's record pass). Not
// shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "src/foundation/error.h"
#include "src/record/node_codec.h"

namespace zv {

class StorageEngine;
class VectorIndexPort;
class VectorRepr;
struct NodeRecordHeader;

// The nodes scan_all_nodes returns, in its order, vectors unread; the
// entries are valid only during the call. Fails as that scan fails.
using StoredEntriesVisit =
    std::function<void(NodeId id, uint32_t flags, float confidence_score,
                       std::span<const FieldEntryView> fields)>;
ZolvaStatus for_each_stored_entries(StorageEngine& engine, const StoredEntriesVisit& visit);

// Reads the live vector store record of each node where the engine's
// index places it, for nodes asked in partition 0's key order.
class StoredRecordReader {
 public:
  // `bulk`: every offset is taken from the index in one pass at the first
  // read (for a walk over most nodes), else asked node by node.
  StoredRecordReader(StorageEngine& engine, bool bulk);
  ~StoredRecordReader();

  // True with the record's header (and, with `into`, its vector) when the
  // node has a live record; false when it has none; an error when the
  // record where the index still places it is damaged.
  ZolvaResult<bool> read(NodeId id, NodeRecordHeader& h, VectorRepr* into);

 private:
  class OffsetCursor;
  StorageEngine& engine_;
  std::shared_ptr<VectorIndexPort> index_;
  bool bulk_;
  std::unique_ptr<OffsetCursor> offsets_;
};

// One node of for_each_stored_entries, for a walk over all of partition 0
// that has already checked the key and scanned the value's entries: the
// same nodes reach `visit`, in the same order, and the same damage fails.
// The headers of the records the index places are read at the first step,
// in the store's order (key order is no order of the store, and each
// header would be a read of its own page): for a walk during which no
// writer changes the store or the index, such as the open's.
class StoredEntriesStep {
 public:
  explicit StoredEntriesStep(StorageEngine& engine);
  ~StoredEntriesStep();
  // Whether the index places `id` at a live record (read ahead); asked in
  // the same key order as `visit`, before or without it. False says
  // nothing of the index: the node may be indexed with no live record.
  bool placed(NodeId id);
  ZolvaStatus visit(NodeId id, std::span<const FieldEntryView> fields,
                    const StoredEntriesVisit& visit);

 private:
  class ReadHeaders;
  StorageEngine& engine_;
  std::unique_ptr<ReadHeaders> headers_;
  // Nodes whose header was not read ahead (no live record where the index
  // placed it) go the reader's way, which tells absence from damage.
  StoredRecordReader reader_;
};

// A for_each_stored_entries pass that the open may make within its own
// walk of the stored nodes, sparing the caller a second walk. The open sets
// `done` when every stored node went to `visit`; otherwise what `visit` got
// is partial and the caller makes the pass itself.
struct OpenEntriesPass {
  StoredEntriesVisit visit;
  bool done = false;
};

}  // namespace zv
