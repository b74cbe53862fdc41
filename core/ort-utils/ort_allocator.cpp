/*
 * Fills the runtime's allocator table with functions built on calloc and free. Each block starts
 * with a header holding its total size at offset 0 and a tag at offset 8, and callers get the
 * address just past it. Freeing steps back to the header and checks the tag first. Alloc, Reserve
 * and AllocOnStream share one allocation path, but only Alloc records its blocks in live_blocks.
 */
#include "ort-utils/ort_allocator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "larkspur-utils/diagnostics.h"

namespace {

// Relaxed ordering is enough because this is only a tally; no other data is published through it.
std::atomic<uint64_t> g_live_bytes{0};

// Valid because the constructor installs these callbacks on its own object, which is a
// LarkspurOrtAllocator.
LarkspurOrtAllocator* self(OrtAllocator* allocator) { return static_cast<LarkspurOrtAllocator*>(allocator); }

void* allocate_block(size_t size) {
  // Without this check a size near SIZE_MAX would wrap to a tiny total. A request of 100 bytes
  // gives a total of 132.
  if (size > SIZE_MAX - kLarkspurAllocHeader) return nullptr;
  const uint64_t total = size + kLarkspurAllocHeader;
  auto* block = static_cast<uint8_t*>(std::calloc(1, total));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &total, sizeof total);
  std::memcpy(block + 8, &kLarkspurAllocTag, sizeof kLarkspurAllocTag);
  g_live_bytes.fetch_add(total, std::memory_order_relaxed);
  return block + kLarkspurAllocHeader;
}

// The tag of the block at `address`, read from its header.
uint32_t block_tag(const void* address) {
  uint32_t tag = 0;
  std::memcpy(&tag, static_cast<const uint8_t*>(address) - kLarkspurAllocHeader + 8, sizeof tag);
  return tag;
}

// Size of a tagged block, or 0 (with a diagnostic) when the tag is wrong.
uint64_t debug_alloc_get_size(const void* address) {
  const uint32_t tag = block_tag(address);
  if (tag != kLarkspurAllocTag) {
    LARKSPUR_LOG("Error: debug_alloc_get_size: Invalid magic number: got 0x%08x, expected 0x%08x", tag,
                 kLarkspurAllocTag);
    return 0;
  }
  uint64_t total = 0;
  std::memcpy(&total, static_cast<const uint8_t*>(address) - kLarkspurAllocHeader, sizeof total);
  return total;
}

void debug_free(void* address) {
  const uint64_t total = debug_alloc_get_size(address);
  // A tagged block's total includes its 32-byte header, so 0 can only mean a wrong tag.
  if (total == 0) {
    LARKSPUR_LOG("Error: DEBUG_FREE: Invalid magic number: got 0x%08x, expected 0x%08x at %s:%d %s", block_tag(address),
                 kLarkspurAllocTag, larkspur::source_base_name(__FILE__), __LINE__, "LarkspurFree");
    return;
  }
  // Takes off the same total that was added at allocation, headers included.
  g_live_bytes.fetch_sub(total, std::memory_order_relaxed);
  std::free(static_cast<uint8_t*>(address) - kLarkspurAllocHeader);
}

void* ORT_API_CALL larkspur_alloc(OrtAllocator* allocator, size_t size) {
  void* address = allocate_block(size);
  // Records the requested size, without the header.
  if (address != nullptr) self(allocator)->live_blocks[address] = size;
  return address;
}

void ORT_API_CALL larkspur_free(OrtAllocator* allocator, void* address) {
  if (address == nullptr) return;
  debug_free(address);
  // Blocks from Reserve or AllocOnStream are not in the map, and erasing an absent key does
  // nothing.
  self(allocator)->live_blocks.erase(address);
}

const OrtMemoryInfo* ORT_API_CALL larkspur_info(const OrtAllocator* allocator) {
  const auto* me = static_cast<const LarkspurOrtAllocator*>(allocator);
  std::fprintf(stderr, "LarkspurInfo: %p\n", static_cast<const void*>(me->memory_info));
  return me->memory_info;
}

void* ORT_API_CALL larkspur_reserve(OrtAllocator*, size_t size) { return allocate_block(size); }

OrtStatus* ORT_API_CALL larkspur_get_stats(const OrtAllocator*, OrtKeyValuePairs** out) noexcept {
  // A null status reports success, and the null result says there are no statistics.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

void* ORT_API_CALL larkspur_alloc_on_stream(OrtAllocator*, size_t size, OrtSyncStream*) {
  return allocate_block(size);
}

}  // namespace

// The empty braces zero the base table, so callbacks not set below stay null.
LarkspurOrtAllocator::LarkspurOrtAllocator(const OrtMemoryInfo* info) : OrtAllocator{}, memory_info(info) {
  version = 23;
  Alloc = larkspur_alloc;
  Free = larkspur_free;
  Info = larkspur_info;
  Reserve = larkspur_reserve;
  GetStats = larkspur_get_stats;
  AllocOnStream = larkspur_alloc_on_stream;
}

uint64_t LarkspurOrtAllocator::live_bytes_total() { return g_live_bytes.load(std::memory_order_relaxed); }
