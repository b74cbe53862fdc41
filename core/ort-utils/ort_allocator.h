// An ONNX Runtime allocator that tags every block, for runtime calls that hand back memory
// the caller frees (input and output names). Freeing an untagged block is refused with a
// diagnostic instead of corrupting the heap.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <unordered_map>

inline constexpr uint32_t kLarkspurAllocTag = 0x71a3beef;
inline constexpr size_t kLarkspurAllocHeader = 32;

struct LarkspurOrtAllocator : OrtAllocator {
  explicit LarkspurOrtAllocator(const OrtMemoryInfo* memory_info);
  LarkspurOrtAllocator(const LarkspurOrtAllocator&) = delete;
  LarkspurOrtAllocator& operator=(const LarkspurOrtAllocator&) = delete;

  // Bytes of all live blocks of all allocators, headers included.
  static uint64_t live_bytes_total();

  const OrtMemoryInfo* memory_info;
  // Live blocks handed out by Alloc: address to requested size. Bookkeeping for debugging.
  std::unordered_map<void*, size_t> live_blocks;
};
