// A system audio backend for tests: the test decides what open and startIO answer, feeds blocks of audio and announces
// default-output changes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "quillet/platform/system_audio.h"

namespace quillet::platform::testing {

class FakeSystemAudio final : public SystemAudioBackend {
 public:
  // What the test controls and sees; shared so that it outlives the backend handed over.
  struct Script {
    std::mutex mu;
    std::recursive_mutex callMu;  // held while a block is handed over straight
    AudioFormat format{48000, 2, true};
    std::deque<Status> openResults;   // consumed one per open(); OK when empty
    std::deque<Status> startResults;  // consumed one per startIO(); OK when empty
    int opens = 0;
    int starts = 0;
    int closes = 0;
    bool streaming = false;
    Executor* queue = nullptr;  // startIO's queue; null: deliver() runs the handler itself
    Executor* quietClock = nullptr;
    Duration quietAfter{0};
    std::shared_ptr<Task> onQuiet;
    TimerHandle quietTimer;
    std::shared_ptr<InputHandler> handler;
    Executor* main = nullptr;
    std::shared_ptr<std::function<void(OutputChange)>> onChange;
  };

  explicit FakeSystemAudio(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Status open(AudioFormat* format) override;
  // deliver() posts each block to `queue`.
  Status startIO(Executor& queue, InputHandler onInput) override;
  // deliver() runs the handler at once, on the thread that delivers; the quiet spell is
  // timed on `queue` from the last block delivered.
  Status startDirectIO(Executor& queue, InputHandler onInput, Duration quietAfter, Task onQuiet) override;
  void close() override;
  void watchDefaultOutput(Executor& main, std::function<void(OutputChange)> onChange) override;

  // Hands one interleaved block to the recording, as the sound server's thread would: at
  // once on this thread after startDirectIO, or as a task on the queue given to startIO. Returns false when no
  // recording is running.
  static bool deliver(Script& script, std::vector<float> interleaved);
  // Posts a default-output change (or another reason to rebuild) to the main loop; false
  // when nobody watches.
  static bool changeDefaultOutput(Script& script, OutputChange change = OutputChange::kDefaultOutput);

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace quillet::platform::testing
