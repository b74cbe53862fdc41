// The process-wide registry of speech synthesizers behind the flat interface's handles.
//
// Handles count up from 0 and are never reused. A lookup hands out shared ownership, so a
// synthesizer that another thread frees meanwhile lives until the calls using it return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "larkspur-synthesizer/speech_synthesizer.h"

namespace larkspur {

class SynthesizerRegistry {
 public:
  static SynthesizerRegistry& instance();

  int32_t add(std::shared_ptr<SpeechSynthesizer> synthesizer);
  // Null for a negative or unknown handle.
  std::shared_ptr<SpeechSynthesizer> find(int32_t handle) const;
  // Drops the registry's ownership (and with it the handle's chunk record, once no call
  // uses the synthesizer); an unknown handle does nothing.
  void remove(int32_t handle);

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<SpeechSynthesizer>> synthesizers_;
  int32_t next_handle_ = 0;
};

}  // namespace larkspur
