// Nothing leaves a flat entry point by exception: with the allocator failing on the
// calling thread (which also takes the diagnostic writer's memory away), every entry point
// returns an error code instead of terminating the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-c-api/larkspur-c-api.h"

namespace {

thread_local bool t_fail_allocations = false;

void* allocate(std::size_t size) {
  if (t_fail_allocations) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Allocations on this thread fail while one of these lives.
class FailingAllocator {
 public:
  FailingAllocator() { t_fail_allocations = true; }
  ~FailingAllocator() { t_fail_allocations = false; }
};

}  // namespace

// The replaceable allocation functions of this test program; the aligned forms are left to
// the C++ library.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";

TEST(CBoundary, AFailingAllocatorGivesErrorCodes) {
  // API-call logging on, so every entry point also writes while memory is gone.
  const larkspur_option_t options[] = {{"vad_threshold", "0"}, {"log_api_calls", "true"}};
  const int32_t handle = larkspur_load_transcriber_from_files(kModels.c_str(), 2, options, 2, 0);
  ASSERT_GE(handle, 0);
  const int32_t stream = larkspur_create_stream(handle, 0);
  ASSERT_GT(stream, 0);
  ASSERT_EQ(larkspur_start_stream(handle, stream), 0);
  std::vector<float> audio(44100, 0.25f);
  char* manifest = nullptr;
  {
    FailingAllocator failing;
    EXPECT_EQ(larkspur_load_transcriber_from_files(kModels.c_str(), 2, options, 2, 0), -1);
    EXPECT_EQ(larkspur_create_stream(handle, 0), -1);
    EXPECT_EQ(larkspur_transcriber_set_keyterms(handle, "alpha, beta"), -1);
    EXPECT_EQ(larkspur_transcriber_set_context(handle, "Alpha Beta met Gamma", 4), -1);
    EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, audio.data(), audio.size(), 44100, 0), -1);
    EXPECT_EQ(larkspur_get_diarization_dependencies(&manifest), -1);
    // Checks that need no memory still answer as usual.
    EXPECT_EQ(larkspur_create_stream(handle + 100, 0), -2);
    EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, nullptr, 4, 16000, 0), -3);
    EXPECT_EQ(larkspur_get_version(), 30000);
    larkspur_free_transcriber(handle + 100);
  }
  EXPECT_EQ(manifest, nullptr);
  // The transcriber is still usable once memory is back.
  EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, audio.data(), audio.size(), 44100, 0), 0);
  transcript_t* transcript = nullptr;
  EXPECT_EQ(larkspur_transcribe_stream(handle, stream, LARKSPUR_TRANSCRIBE_FLAG_FORCE_UPDATE, &transcript), 0);
  const larkspur_option_t quiet[] = {{"log_api_calls", "false"}};
  const int32_t other = larkspur_load_transcriber_from_files(kModels.c_str(), 2, quiet, 1, 0);
  {
    FailingAllocator failing;
    larkspur_free_transcriber(handle);
  }
  EXPECT_EQ(larkspur_create_stream(handle, 0), -2);
  larkspur_free_transcriber(other);
}

TEST(CBoundary, AnyExceptionBecomesTheFailureCode) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(larkspur::c_boundary("Failed to do it", [] () -> int32_t { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(larkspur::c_boundary("Failed to do it", [] () -> int32_t { throw 7; }), -1);
  EXPECT_EQ(larkspur::c_boundary<const char*>("Failed to name it", "none",
                                              [] () -> const char* { throw std::runtime_error("no"); }),
            std::string("none"));
  larkspur::c_boundary_void("Failed to free it", [] { throw std::runtime_error("gone"); });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to do it: std::bad_alloc\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to do it: unknown exception\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to free it: gone\n\n"), std::string::npos) << log;
}

}  // namespace
