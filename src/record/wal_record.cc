/*
 * Turns write-ahead-log records into payload bytes and back. A payload is a varint kind followed
 * by that kind's values in a fixed order, with nodes handed on to the node codec. Besides the full
 * decoder there are three narrower readers: one for the kind and leading id, one for a written
 * node's index part, and one that only tells whether the payload decodes. They all walk the same
 * layout, so a change to the encoder's order or widths has to be made in each of them.
 */
#include "src/record/wal_record.h"

#include "src/record/node_codec.h"

namespace zv {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the lambda by the type the
// variant holds. An alternative without a lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Kinds stay below 128, so the varint is a single byte.
void put_kind(BinaryWriter& w, WalRecordKind k) { w.varint(static_cast<uint32_t>(k)); }

}  // namespace

void encode_wal_insert(BinaryWriter& w, const EngineNode& node) {
  encode_wal_insert(w, node, node.last_accessed);
}

void encode_wal_insert(BinaryWriter& w, const EngineNode& node, uint64_t last_accessed,
                       std::optional<std::string_view> encoded_fields) {
  // The stamp is passed beside the node, so a caller can log a new access time without copying or
  // changing the node.
  put_kind(w, WalRecordKind::kInsert);
  encode_node(w, node, last_accessed, encoded_fields);
}

void encode_wal_delete(BinaryWriter& w, NodeId id) {
  put_kind(w, WalRecordKind::kDelete);
  w.varint_u128(id);
}

void encode_wal_record(BinaryWriter& w, const WalRecord& rec) {
  std::visit(Overloaded{
                 [&](const WalInsert& r) { encode_wal_insert(w, r.node); },
                 [&](const WalUpdate& r) {
                   // An Update carries two ids: this one, then the node's own at the start of its
                   // encoding. They may differ, so neither can be derived from the other.
                   put_kind(w, WalRecordKind::kUpdate);
                   w.varint_u128(r.id);
                   encode_node(w, r.node);
                 },
                 [&](const WalDelete& r) { encode_wal_delete(w, r.id); },
                 [&](const WalReserved3& r) {
                   put_kind(w, WalRecordKind::kReserved3);
                   w.varint(r.value);
                   // Each optional is a presence flag, then the value only if there is one: value
                   // 7, no u32 and a u64 of 9 give 03 07 00 01 09.
                   w.option(r.opt_u32.has_value());
                   if (r.opt_u32) w.varint(*r.opt_u32);
                   w.option(r.opt_u64.has_value());
                   if (r.opt_u64) w.varint(*r.opt_u64);
                 },
                 [&](const WalTxnBegin& r) {
                   put_kind(w, WalRecordKind::kTxnBegin);
                   w.varint(r.txn_id);
                 },
                 [&](const WalReserved5& r) {
                   put_kind(w, WalRecordKind::kReserved5);
                   w.varint(r.value);
                   w.varint(r.extra);
                 },
                 [&](const WalTxnCommit& r) {
                   put_kind(w, WalRecordKind::kTxnCommit);
                   w.varint(r.txn_id);
                 },
                 [&](const WalTxnAbort& r) {
                   put_kind(w, WalRecordKind::kTxnAbort);
                   w.varint(r.txn_id);
                 },
             },
             rec);
}

std::string encode_wal_record(const WalRecord& r) {
  std::string out;
  BinaryWriter w(&out);
  encode_wal_record(w, r);
  return out;
}

BinResult<WalRecordHead> decode_wal_record_head(std::string_view payload) {
  BinaryReader r(payload);
  ZV_ASSIGN_OR_RETURN(uint32_t kind, r.varint_u32());
  // Checked before the cast, because the enum is a uint8_t: a kind of 256 would wrap to 0 and pass
  // for an Insert.
  if (kind > static_cast<uint32_t>(WalRecordKind::kTxnAbort))
    return bin_error(BinaryFormatErrorKind::kDecodeCustom);
  WalRecordHead out{static_cast<WalRecordKind>(kind), 0};
  switch (out.kind) {
    // An Insert's node begins with its id.
    case WalRecordKind::kInsert:
    case WalRecordKind::kUpdate:
    case WalRecordKind::kDelete: {
      // For an Update this is the id the vector is filed under, not the id inside the node.
      ZV_ASSIGN_OR_RETURN(out.id, r.varint_u128());
      return out;
    }
    case WalRecordKind::kTxnBegin:
    case WalRecordKind::kTxnCommit:
    case WalRecordKind::kTxnAbort: {
      // Read as a u64, as decode_wal_record does, then widened into the NodeId field.
      ZV_ASSIGN_OR_RETURN(const uint64_t id, r.varint_u64());
      out.id = id;
      return out;
    }
    case WalRecordKind::kReserved3:
    case WalRecordKind::kReserved5:
      return out;
  }
  return out;
}

BinResult<NodeIndexPart> decode_wal_written_index_part(std::string_view payload) {
  BinaryReader r(payload);
  ZV_ASSIGN_OR_RETURN(uint32_t kind, r.varint_u32());
  // Once an Update's extra id is skipped, the reader stands at the node's first byte for both
  // kinds.
  if (kind == static_cast<uint32_t>(WalRecordKind::kUpdate)) {
    ZV_TRY(r.varint_u128());  // the id the vector is filed under
  } else if (kind != static_cast<uint32_t>(WalRecordKind::kInsert)) {
    return bin_error(BinaryFormatErrorKind::kDecodeCustom);
  }
  return decode_node_index_part(r);
}

// Mirrors decode_wal_record read for read. Widths matter as much as order: reading a u32 value as
// a u64 here would accept payloads that the decoder refuses.
bool wal_record_decodes(std::string_view payload) {
  BinaryReader r(payload);
  auto kind = r.varint_u32();
  if (!kind.ok() || *kind > static_cast<uint32_t>(WalRecordKind::kTxnAbort)) return false;
  switch (static_cast<WalRecordKind>(*kind)) {
    case WalRecordKind::kInsert: return check_node(r).ok();
    // The && keeps the wire order and stops at the first failed read.
    case WalRecordKind::kUpdate: return r.varint_u128().ok() && check_node(r).ok();
    case WalRecordKind::kDelete: return r.varint_u128().ok();
    case WalRecordKind::kReserved3: {
      if (!r.varint_u64().ok()) return false;
      // The first pass reads the optional u32, the second the optional u64. A flag of 0 has no
      // value after it, so the loop moves straight on.
      for (int i = 0; i < 2; ++i) {
        auto has = r.option();
        if (!has.ok()) return false;
        if (*has && !(i == 0 ? r.varint_u32().ok() : r.varint_u64().ok())) return false;
      }
      return true;
    }
    case WalRecordKind::kReserved5: return r.varint_u64().ok() && r.varint_u32().ok();
    case WalRecordKind::kTxnBegin:
    case WalRecordKind::kTxnCommit:
    case WalRecordKind::kTxnAbort: return r.varint_u64().ok();
  }
  return false;
}

BinResult<WalRecord> decode_wal_record(std::string_view payload) {
  BinaryReader r(payload);
  // The macro returns the reader's own error, so what a caller sees comes from the first read that
  // failed.
  ZV_ASSIGN_OR_RETURN(uint32_t kind, r.varint_u32());
  if (kind > static_cast<uint32_t>(WalRecordKind::kTxnAbort))
    return bin_error(BinaryFormatErrorKind::kDecodeCustom);
  switch (static_cast<WalRecordKind>(kind)) {
    case WalRecordKind::kInsert: {
      ZV_ASSIGN_OR_RETURN(EngineNode node, decode_node(r));
      return WalRecord(WalInsert{std::move(node)});
    }
    case WalRecordKind::kUpdate: {
      // The reads share one reader and each starts where the last ended, so these two cannot be
      // swapped.
      ZV_ASSIGN_OR_RETURN(NodeId id, r.varint_u128());
      ZV_ASSIGN_OR_RETURN(EngineNode node, decode_node(r));
      return WalRecord(WalUpdate{id, std::move(node)});
    }
    case WalRecordKind::kDelete: {
      ZV_ASSIGN_OR_RETURN(NodeId id, r.varint_u128());
      return WalRecord(WalDelete{id});
    }
    case WalRecordKind::kReserved3: {
      WalReserved3 out;
      ZV_ASSIGN_OR_RETURN(out.value, r.varint_u64());
      ZV_ASSIGN_OR_RETURN(bool has32, r.option());
      if (has32) {
        ZV_ASSIGN_OR_RETURN(uint32_t v, r.varint_u32());
        out.opt_u32 = v;
      }
      ZV_ASSIGN_OR_RETURN(bool has64, r.option());
      if (has64) {
        ZV_ASSIGN_OR_RETURN(uint64_t v, r.varint_u64());
        out.opt_u64 = v;
      }
      return WalRecord(out);
    }
    case WalRecordKind::kTxnBegin: {
      ZV_ASSIGN_OR_RETURN(uint64_t id, r.varint_u64());
      return WalRecord(WalTxnBegin{id});
    }
    case WalRecordKind::kReserved5: {
      WalReserved5 out;
      ZV_ASSIGN_OR_RETURN(out.value, r.varint_u64());
      ZV_ASSIGN_OR_RETURN(out.extra, r.varint_u32());
      return WalRecord(out);
    }
    case WalRecordKind::kTxnCommit: {
      ZV_ASSIGN_OR_RETURN(uint64_t id, r.varint_u64());
      return WalRecord(WalTxnCommit{id});
    }
    case WalRecordKind::kTxnAbort: {
      ZV_ASSIGN_OR_RETURN(uint64_t id, r.varint_u64());
      return WalRecord(WalTxnAbort{id});
    }
  }
  // Not reached for kinds 0 to 7, each of which returns from its case.
  return bin_error(BinaryFormatErrorKind::kDecodeCustom);
}

}  // namespace zv
