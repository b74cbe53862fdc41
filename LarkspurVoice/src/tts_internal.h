// What the source files of TextToSpeech share: queued items and the guarded native call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "larkspur/voice/text_to_speech.h"

namespace larkspur::voice {

inline LarkspurError ttsMisuse(const std::string& message) { return LarkspurError::custom(message, -1); }

// The native synthesizer: its handle (-1 when none) and the clone audio the core reads,
// which must outlive the handle. Native calls hold `lock` shared; close() and the swap of a
// new synthesizer hold it alone.
struct TextToSpeech::Native {
  mutable std::shared_mutex lock;
  int32_t handle = -1;
  std::unique_ptr<std::vector<uint8_t>> cloneBuffer;
};

// One utterance or buffer queued for speaking, counted as pending until finished.
struct TextToSpeech::Item {
  uint64_t generation = 0;  // the stop counter when its speech began
  std::function<void(std::exception_ptr)> completion;
  std::vector<float> samples;
  int32_t sampleRate = 0;
  std::optional<uint32_t> device;
};

// What every queued job holds on to besides its item. The owner's destructor bumps the stop
// counter (through close()) before anything goes, so a job that finds its item stale must
// touch nothing but this: the TextToSpeech may already be freed.
struct TextToSpeech::Jobs {
  std::mutex stateLock;
  uint64_t stopGeneration = 0;

  std::mutex pendingLock;
  std::condition_variable pendingCondition;
  int64_t pendingCount = 0;

  uint64_t generation() {
    std::lock_guard lock(stateLock);
    return stopGeneration;
  }
  void stop() {
    std::lock_guard lock(stateLock);
    ++stopGeneration;
  }
  bool stale(const Item& item) { return generation() != item.generation; }

  // Counts an item as pending and stamps it with the stop counter its speech began at: a
  // stop() since drops it.
  std::shared_ptr<Item> add(uint64_t began) {
    {
      std::lock_guard lock(pendingLock);
      ++pendingCount;
    }
    auto item = std::make_shared<Item>();
    item->generation = began;
    return item;
  }

  void finish(const std::shared_ptr<Item>& item, std::exception_ptr error) {
    {
      std::lock_guard lock(pendingLock);
      if (--pendingCount <= 0) {
        pendingCount = 0;
        pendingCondition.notify_all();
      }
    }
    if (item->completion) item->completion(error);
  }
};

// Runs `call` with the handle under the shared lock, so close() cannot free the synthesizer
// (or the record being copied) meanwhile. A negative handle throws `notLoaded` unless that
// is null, in which case the core is asked and answers for itself.
template <typename F>
auto TextToSpeech::withHandle(const char* notLoaded, F&& call) {
  std::shared_lock lock(native_->lock);
  if (native_->handle < 0 && notLoaded != nullptr) throw ttsMisuse(notLoaded);
  return call(native_->handle);
}

}  // namespace larkspur::voice
