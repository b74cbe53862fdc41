// What every flat entry point does at the C boundary: nothing leaves it by exception.
//
// Define an entry point with LARKSPUR_API (from larkspur-c-api.h) on its declaration and
// LARKSPUR_NOEXCEPT on both declaration and definition, and run its whole body, argument
// checks, handle lookup and logging included, inside c_boundary():
//
//   int32_t larkspur_do_thing(int32_t handle) LARKSPUR_NOEXCEPT {
//     return larkspur::c_boundary("Failed to do thing", [&]() -> int32_t { ... });
//   }
//
// An exception that escapes the body (a failed allocation, a throwing logger, a failure of
// the operation) writes "<failure>: <message>" followed by an empty line and becomes
// LARKSPUR_ERROR_UNKNOWN (-1), or the value given as `on_exception`.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"

namespace larkspur {

// Writes "<failure>: <message>\n" as a diagnostic line; never throws.
void log_boundary_failure(const char* failure, const char* message) noexcept;

// The process-wide switch of call logging, which the option "log_api_calls" of any entry
// point that takes options sets: while it is on, entry points log each call.
void set_api_call_logging(bool on) noexcept;
bool api_call_logging() noexcept;

// Copies of results handed to the caller in memory from the C allocator, which the caller
// frees with the entry point named for it. Both throw std::bad_alloc when there is no room.
// `text` with its terminating zero.
char* c_copy(const std::string& text);
// Null for no values.
float* c_copy(const std::vector<float>& values);

template <typename Result, typename Body>
Result c_boundary(const char* failure, Result on_exception, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    log_boundary_failure(failure, e.what());
  } catch (...) {
    log_boundary_failure(failure, "unknown exception");
  }
  return on_exception;
}

template <typename Body>
int32_t c_boundary(const char* failure, Body&& body) noexcept {
  return c_boundary<int32_t>(failure, LARKSPUR_ERROR_UNKNOWN, static_cast<Body&&>(body));
}

// For entry points without a result.
template <typename Body>
void c_boundary_void(const char* failure, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_boundary_failure(failure, e.what());
  } catch (...) {
    log_boundary_failure(failure, "unknown exception");
  }
}

}  // namespace larkspur
