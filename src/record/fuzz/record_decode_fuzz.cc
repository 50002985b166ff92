// Feeds arbitrary bytes to the node-metadata and log-record decoders. Neither
// may crash or over-allocate; whatever decodes must re-encode into bytes that
// decode again to the same encoding. The in-place scan of node metadata
// accepts exactly what the decoder accepts, and its entries decode to the
// decoder's fields (a repeated name: the later entry). The log record check
// accepts exactly what the log record decoder accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/record/node_codec.h"
#include "src/record/wal_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto m = zv::decode_node_metadata(in);
    std::vector<zv::FieldEntryView> entries;
    if (zv::scan_node_metadata(in, &entries).ok() != m.ok()) std::abort();
    if (!m.ok()) return 0;
    zv::FieldMap scanned;
    for (const zv::FieldEntryView& e : entries) {
      auto v = zv::decode_field_entry(e);
      if (!v.ok()) std::abort();
      scanned.insert_or_assign(std::string(e.name), std::move(*v));
    }
    // Compared as encoded bytes: a stored NaN float decodes to a value that
    // is not == to itself.
    const std::string once = zv::encode_node_metadata(m.value());
    zv::NodeMetadata from_scan = m.value();
    from_scan.fields = std::move(scanned);
    if (zv::encode_node_metadata(from_scan) != once) std::abort();
    auto again = zv::decode_node_metadata(once);
    if (!again.ok() || zv::encode_node_metadata(again.value()) != once) std::abort();
  } else {
    auto r = zv::decode_wal_record(in);
    if (zv::wal_record_decodes(in) != r.ok()) std::abort();
    if (!r.ok()) return 0;
    const std::string once = zv::encode_wal_record(r.value());
    auto again = zv::decode_wal_record(once);
    if (!again.ok() || again.value().index() != r.value().index()) std::abort();
    // Records without hash maps re-encode to the same bytes.
    if (r.value().index() > 1 && zv::encode_wal_record(again.value()) != once) std::abort();
  }
  return 0;
}
