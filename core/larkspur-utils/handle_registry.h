// A process-wide registry of core objects behind the flat interface's handles.
//
// Handles count up from 0 and are never reused. A lookup hands out shared ownership, so an
// object that another thread frees meanwhile lives until the calls using it return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace larkspur {

template <typename T>
class HandleRegistry {
 public:
  // `what` names the objects in the message of a registry that has run out of handles.
  explicit HandleRegistry(const char* what) : what_(what) {}

  int32_t add(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_handle_ == INT32_MAX) throw std::runtime_error(std::string("No ") + what_ + " handles are left in this process");
    const int32_t handle = next_handle_++;
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  // Null for a negative or unknown handle.
  std::shared_ptr<T> find(int32_t handle) const {
    if (handle < 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Drops the registry's ownership; an unknown handle does nothing. The object goes once no
  // call uses it any more, outside the registry's lock.
  void remove(int32_t handle) {
    std::shared_ptr<T> released;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return;
    released = std::move(it->second);
    objects_.erase(it);
  }

 private:
  const char* what_;
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<T>> objects_;
  int32_t next_handle_ = 0;
};

}  // namespace larkspur
