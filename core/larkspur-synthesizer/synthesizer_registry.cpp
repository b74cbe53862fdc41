#include "larkspur-synthesizer/synthesizer_registry.h"

#include <cstdint>
#include <stdexcept>

namespace larkspur {

SynthesizerRegistry& SynthesizerRegistry::instance() {
  static SynthesizerRegistry* const registry = new SynthesizerRegistry();
  return *registry;
}

int32_t SynthesizerRegistry::add(std::shared_ptr<SpeechSynthesizer> synthesizer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (next_handle_ == INT32_MAX) throw std::runtime_error("No synthesizer handles are left in this process");
  const int32_t handle = next_handle_++;
  synthesizers_.emplace(handle, std::move(synthesizer));
  return handle;
}

std::shared_ptr<SpeechSynthesizer> SynthesizerRegistry::find(int32_t handle) const {
  if (handle < 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = synthesizers_.find(handle);
  return it == synthesizers_.end() ? nullptr : it->second;
}

void SynthesizerRegistry::remove(int32_t handle) {
  std::shared_ptr<SpeechSynthesizer> released;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = synthesizers_.find(handle);
  if (it == synthesizers_.end()) return;
  released = std::move(it->second);
  synthesizers_.erase(it);
}

}  // namespace larkspur
