// The process-wide registry of transcribers behind the flat interface's handles.
//
// Handles count up from 0 and are never reused. A lookup hands out shared ownership, so a
// transcriber that another thread frees meanwhile lives until the calls using it return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "transcriber/transcriber.h"

namespace larkspur {

class TranscriberRegistry {
 public:
  static TranscriberRegistry& instance();

  int32_t add(std::shared_ptr<Transcriber> transcriber);
  // Null for a negative or unknown handle.
  std::shared_ptr<Transcriber> find(int32_t handle) const;
  // Drops the registry's ownership; an unknown handle does nothing.
  void remove(int32_t handle);

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<Transcriber>> transcribers_;
  int32_t next_handle_ = 0;
};

}  // namespace larkspur
