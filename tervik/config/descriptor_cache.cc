/*
 * Keeps open file handles in a hash map whose slots point into a recency list, both guarded by one
 * mutex. Lookups and inserts move a key to the front of the list, and a full cache drops the key
 * at the back. Each key has exactly one list node and one slot, so the two must change together.
 * Handles the cache gives up leave the critical section before they are released.
 */
#include "tervik/config/descriptor_cache.h"

#include "platform/result.h"

namespace tervik {

// Collisions only cost time, since Key's equality compares all three fields.
size_t FileDescriptorCache::KeyHash::operator()(const Key& k) const {
  uint64_t h = k.tree_id * 0x9E3779B97F4A7C15ull;
  h ^= k.file_id + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(k.kind) + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

std::shared_ptr<const zv::File> FileDescriptorCache::get(uint64_t tree_id, uint64_t file_id,
                                                         FileKind kind) {
  std::scoped_lock lock(mu_);
  auto it = slots_.find(Key{tree_id, file_id, kind});
  if (it == slots_.end()) return nullptr;
  // splice relinks the node without invalidating iterators, so the stored lru_pos stays right.
  lru_.splice(lru_.begin(), lru_, it->second.lru_pos);
  return it->second.handle;
}

void FileDescriptorCache::insert(uint64_t tree_id, uint64_t file_id, FileKind kind,
                                 std::shared_ptr<const zv::File> handle) {
  // A null handle is ignored and does not replace an entry already there.
  if (capacity_ == 0 || handle == nullptr) return;
  const Key key{tree_id, file_id, kind};
  // Evicted handles are released after the lock: closing a file is a system call.
  std::shared_ptr<const zv::File> released;
  // Declared after `released` and so destroyed before it, which unlocks the mutex first.
  std::scoped_lock lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    released = std::exchange(it->second.handle, std::move(handle));
    lru_.splice(lru_.begin(), lru_, it->second.lru_pos);
    return;
  }
  // One eviction is enough, as the size never exceeds the capacity between calls; the nonzero
  // capacity means the list has a back element here.
  if (slots_.size() >= capacity_) {
    const Key victim = lru_.back();
    released = std::move(slots_.find(victim)->second.handle);
    slots_.erase(victim);
    lru_.pop_back();
  }
  // The node must exist before the slot is built, because the slot stores its iterator.
  lru_.push_front(key);
  slots_.emplace(key, Slot{std::move(handle), lru_.begin()});
}

void FileDescriptorCache::remove(uint64_t tree_id, uint64_t file_id, FileKind kind) {
  std::shared_ptr<const zv::File> released;
  std::scoped_lock lock(mu_);
  auto it = slots_.find(Key{tree_id, file_id, kind});
  if (it == slots_.end()) return;
  released = std::move(it->second.handle);
  // The list node goes first, while the slot holding its iterator still exists.
  lru_.erase(it->second.lru_pos);
  slots_.erase(it);
}

size_t FileDescriptorCache::size() const {
  std::scoped_lock lock(mu_);
  return slots_.size();
}

zv::IoResult<std::shared_ptr<const zv::File>> keepable_handle(const std::shared_ptr<const zv::File>& own,
                                                              FileDescriptorCache* cache, uint64_t tree_id,
                                                              uint64_t file_id, FileKind kind,
                                                              const std::string& path) {
  if (own) return own;
  if (cache) {
    if (auto cached = cache->get(tree_id, file_id, kind)) return cached;
  }
  // The newly opened handle is not put into the cache; that is left to the caller.
  ZV_ASSIGN_OR_RETURN(zv::File opened, zv::File::open_read(path));
  return std::make_shared<const zv::File>(std::move(opened));
}

}  // namespace tervik
