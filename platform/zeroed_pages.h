// Zeroed memory for large arrays that are read at random, such as the blocks
// of a graph index. Large regions are fresh anonymous mappings: their pages
// stay unbacked until first written, and they are advised to huge pages, so
// that reads spread over many megabytes do not each walk the page tables.
// Small regions come from the heap.
#pragma once

#include <cstddef>
#include <memory>

namespace zv {

// `bytes` zeroed bytes, aligned to at least 64, freed when the last owner
// goes; null when the system has no memory for them.
std::shared_ptr<std::byte> allocate_zeroed_pages(size_t bytes);

// The steps in which the memory of a region of `bytes` bytes from
// allocate_zeroed_pages is backed as it is written front to back: a huge
// page for a large region, 1 (counted as written) for a small one.
size_t zeroed_pages_step(size_t bytes);

// Advises the whole huge pages inside [at, at + bytes) to be backed by huge
// pages when first written, the bytes outside them left as they are, and
// returns where the first of them starts (at + bytes when there is none).
// Only advice: a kernel without huge pages refuses it, and nothing changes.
void* advise_huge_pages(void* at, size_t bytes);
// The size of a huge page, the unit of advise_huge_pages.
size_t huge_page_size();

}  // namespace zv
