#include "larkspur-c-api/transcriber_registry.h"

#include <cstdint>
#include <stdexcept>

namespace larkspur {

TranscriberRegistry& TranscriberRegistry::instance() {
  static TranscriberRegistry* const registry = new TranscriberRegistry();
  return *registry;
}

int32_t TranscriberRegistry::add(std::shared_ptr<Transcriber> transcriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (next_handle_ == INT32_MAX) throw std::runtime_error("No transcriber handles are left in this process");
  const int32_t handle = next_handle_++;
  transcribers_.emplace(handle, std::move(transcriber));
  return handle;
}

std::shared_ptr<Transcriber> TranscriberRegistry::find(int32_t handle) const {
  if (handle < 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = transcribers_.find(handle);
  return it == transcribers_.end() ? nullptr : it->second;
}

void TranscriberRegistry::remove(int32_t handle) {
  std::shared_ptr<Transcriber> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transcribers_.find(handle);
    if (it == transcribers_.end()) return;
    released = std::move(it->second);
    transcribers_.erase(it);
  }
  // Destroyed here unless a call on it is still running; then that call's end destroys it.
}

}  // namespace larkspur
