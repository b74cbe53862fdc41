// Sets PYANNOTE_CPP_PARITY for the life of a test (nullptr: unset) and restores it after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace zezizirad::testing {

class ScopedParityEnv {
 public:
  explicit ScopedParityEnv(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    set(value);
  }
  ~ScopedParityEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedParityEnv(const ScopedParityEnv&) = delete;
  ScopedParityEnv& operator=(const ScopedParityEnv&) = delete;

 private:
  static constexpr const char* kName = "PYANNOTE_CPP_PARITY";
  static void set(const char* value) {
    if (value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, value, 1);
    }
  }
  std::optional<std::string> saved_;
};

}  // namespace zezizirad::testing
