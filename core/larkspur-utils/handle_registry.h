// A process-wide table of objects behind the flat interface's integer handles.
//
// Handles count up from 0 and are never reused. A lookup hands out shared ownership, so an
// object that another thread removes meanwhile lives until the calls using it return; the
// last owner destroys it outside the table's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace larkspur {

template <typename T>
class HandleRegistry {
 public:
  // Throws std::runtime_error once every handle has been given out.
  int32_t add(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (next_handle_ == INT32_MAX) throw std::runtime_error("No handles are left in this process");
    const int32_t handle = next_handle_++;
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  // Null for a negative or unknown handle.
  std::shared_ptr<T> find(int32_t handle) const {
    if (handle < 0) return nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Drops the table's ownership; an unknown handle does nothing.
  void remove(int32_t handle) {
    std::shared_ptr<T> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const auto it = objects_.find(handle);
      if (it == objects_.end()) return;
      released = std::move(it->second);
      objects_.erase(it);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<T>> objects_;
  int32_t next_handle_ = 0;
};

}  // namespace larkspur
