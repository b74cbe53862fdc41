/*
 * Holds the process-wide call-logging switch, writes the diagnostic line for a failed call, and
 * copies results into malloc() memory that a C caller can release.
 */
#include "larkspur-c-api/c_boundary.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "larkspur-utils/diagnostics.h"

namespace larkspur {

void log_boundary_failure(const char* failure, const char* message) noexcept {
  // Null is replaced because passing it to %s is undefined.
  LARKSPUR_LOG("%s: %s\n", failure ? failure : "", message ? message : "");
}

namespace {
std::atomic<bool> g_log_api_calls{false};
}  // namespace

// Relaxed order is enough: the flag guards no other data.
void set_api_call_logging(bool on) noexcept { g_log_api_calls.store(on, std::memory_order_relaxed); }

bool api_call_logging() noexcept { return g_log_api_calls.load(std::memory_order_relaxed); }

char* c_copy(const std::string& text) {
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) throw std::bad_alloc();
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

float* c_copy(const std::vector<float>& values) {
  // Returns before malloc(0), whose result may be null without meaning failure.
  if (values.empty()) return nullptr;
  float* buffer = static_cast<float*>(std::malloc(values.size() * sizeof(float)));
  if (buffer == nullptr) throw std::bad_alloc();
  std::memcpy(buffer, values.data(), values.size() * sizeof(float));
  return buffer;
}

}  // namespace larkspur
