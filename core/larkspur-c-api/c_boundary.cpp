#include "larkspur-c-api/c_boundary.h"

#include <atomic>

#include "larkspur-utils/diagnostics.h"

namespace larkspur {

void log_boundary_failure(const char* failure, const char* message) noexcept {
  LARKSPUR_LOG("%s: %s\n", failure ? failure : "", message ? message : "");
}

namespace {
std::atomic<bool> g_log_api_calls{false};
}  // namespace

void set_api_call_logging(bool on) noexcept { g_log_api_calls.store(on, std::memory_order_relaxed); }

bool api_call_logging() noexcept { return g_log_api_calls.load(std::memory_order_relaxed); }

}  // namespace larkspur
