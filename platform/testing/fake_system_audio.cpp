/*
 * Plays the part of system audio from a script shared with the test. open() and the two start
 * functions take their results from queues in the script and store the handler; deliver() then
 * feeds it a block, either directly on the calling thread or through the executor given to
 * startIO(). changeDefaultOutput() posts to whoever watches, and close() ends the stream.
 */
#include "testing/fake_system_audio.h"

namespace quillet::platform::testing {
namespace {

// Each result is used once, then success follows: with one failure queued, the first call fails
// and the second succeeds. The caller holds the script's mutex.
Status next(std::deque<Status>& results) {
  if (results.empty()) return Status::success();
  Status s = results.front();
  results.pop_front();
  return s;
}

}  // namespace

Status FakeSystemAudio::open(AudioFormat* format) {
  std::lock_guard lock(script_->mu);
  ++script_->opens;
  Status s = next(script_->openResults);
  if (s.ok()) *format = script_->format;
  return s;
}

Status FakeSystemAudio::startDirectIO(Executor& queue, InputHandler onInput, Duration quietAfter, Task onQuiet) {
  std::lock_guard lock(script_->mu);
  ++script_->starts;
  Status s = next(script_->startResults);
  if (!s.ok()) return s;
  script_->streaming = true;
  // No queue is what makes deliver() call the handler directly. The quiet timer is not armed here
  // but after each delivered block.
  script_->queue = nullptr;
  script_->handler = std::make_shared<InputHandler>(std::move(onInput));
  script_->quietClock = &queue;
  script_->quietAfter = quietAfter;
  script_->onQuiet = std::make_shared<Task>(std::move(onQuiet));
  return s;
}

Status FakeSystemAudio::startIO(Executor& queue, InputHandler onInput) {
  std::lock_guard lock(script_->mu);
  ++script_->starts;
  Status s = next(script_->startResults);
  if (!s.ok()) return s;
  script_->streaming = true;
  script_->queue = &queue;
  script_->handler = std::make_shared<InputHandler>(std::move(onInput));
  return s;
}

void FakeSystemAudio::close() {
  // Taken before `mu`, in the same order as in deliver(), so that the two cannot deadlock.
  std::lock_guard call(script_->callMu);
  std::lock_guard lock(script_->mu);
  ++script_->closes;
  script_->streaming = false;
  script_->queue = nullptr;
  script_->handler.reset();
  script_->quietTimer.cancel();
  script_->quietClock = nullptr;
  script_->onQuiet.reset();
}

void FakeSystemAudio::watchDefaultOutput(Executor& main, std::function<void(OutputChange)> onChange) {
  std::lock_guard lock(script_->mu);
  script_->main = &main;
  script_->onChange = std::make_shared<std::function<void(OutputChange)>>(std::move(onChange));
}

bool FakeSystemAudio::deliver(Script& script, std::vector<float> interleaved) {
  // Like the sound server's thread: one block at a time, and never after close() (which
  // waits for a block in progress); a handler may deliver again or change the output.
  std::lock_guard call(script.callMu);
  std::unique_lock lock(script.mu);
  if (!script.streaming) return false;
  const uint32_t channels = script.format.channels;
  if (!script.queue) {
    // This copy keeps the handler alive while `mu` is released, even if the script's own pointer
    // is reset meanwhile.
    const std::shared_ptr<InputHandler> handler = script.handler;
    lock.unlock();
    (*handler)({AudioBuffer{interleaved.data(), interleaved.size() * sizeof(float), channels}});
    lock.lock();
    // Each block restarts the quiet period. The state is checked again because it may have changed
    // while the handler ran unlocked.
    script.quietTimer.cancel();
    if (script.streaming && script.quietClock && script.onQuiet)
      script.quietTimer = script.quietClock->postAfter(script.quietAfter, [q = script.onQuiet] { (*q)(); });
    return true;
  }
  // The task owns the samples and shares the handler, so both last until it runs. Sizes are in
  // bytes: 960 floats of 4 bytes make 3840.
  script.queue->post([handler = script.handler, samples = std::move(interleaved), channels] {
    (*handler)({AudioBuffer{samples.data(), samples.size() * sizeof(float), channels}});
  });
  return true;
}

bool FakeSystemAudio::changeDefaultOutput(Script& script, OutputChange change) {
  std::lock_guard lock(script.mu);
  // False means nobody watches and nothing was posted.
  if (!script.main || !script.onChange) return false;
  script.main->post([cb = script.onChange, change] { (*cb)(change); });
  return true;
}

}  // namespace quillet::platform::testing
