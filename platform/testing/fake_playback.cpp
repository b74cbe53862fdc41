/*
 * Stands in for audio output. start() records the request and hands out an Output that works on
 * this object's state under its mutex; schedule() copies the samples into the record and either
 * ends the buffer at once or parks its callback for finishPlaying() or stopPlayer(). Callbacks run
 * after the mutex is released, so they may call back into this object. It must be held by a
 * shared_ptr, because each Output shares ownership of it.
 */
#include "testing/fake_playback.h"

#include <chrono>

namespace quillet::platform::testing {

class FakePlayback::Output final : public PlaybackOutput {
 public:
  Output(std::shared_ptr<FakePlayback> owner, int32_t rate) : owner_(std::move(owner)), rate_(rate) {}
  // Counts as one more stop in stops(), even after an explicit stopPlayer().
  ~Output() override {
    stopPlayer();
    std::lock_guard lock(owner_->mu_);
    --owner_->live_;
  }

  std::optional<int64_t> renderTime() override {
    std::lock_guard lock(owner_->mu_);
    // Each query moves the clock, giving 1000, 2000, 3000 and so on; when not rendering, the last
    // value repeats. All outputs share the clock.
    if (owner_->rendering_) owner_->clock_ += 1000;
    return owner_->clock_;
  }

  void schedule(const float* samples, size_t count, std::function<void(Status)> done) override {
    bool now;
    {
      std::lock_guard lock(owner_->mu_);
      owner_->played_.push_back({std::vector<float>(samples, samples + count), rate_});
      // Read once under the lock, so that a concurrent setPlaysAtOnce() cannot make `done` run
      // twice or get lost.
      now = owner_->atOnce_;
      if (!now) owner_->waiting_.push_back(std::move(done));
      owner_->changed_.notify_all();
    }
    if (now) done(Status::success());
  }

  void stopPlayer() override {
    std::vector<std::function<void(Status)>> dropped;
    {
      std::lock_guard lock(owner_->mu_);
      ++owner_->stops_;
      // The waiting list belongs to the owner, so this ends the waiting buffers of all its
      // outputs, with success.
      dropped.swap(owner_->waiting_);
    }
    for (auto& done : dropped) done(Status::success());
  }

 private:
  std::shared_ptr<FakePlayback> owner_;
  int32_t rate_;
};

void FakePlayback::setDevices(std::vector<PlaybackDevice> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

void FakePlayback::setRendering(bool rendering) {
  std::lock_guard lock(mu_);
  rendering_ = rendering;
}

void FakePlayback::setPlaysAtOnce(bool atOnce) {
  std::lock_guard lock(mu_);
  atOnce_ = atOnce;
}

void FakePlayback::setStartFailure(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  startFailure_ = std::move(message);
}

size_t FakePlayback::finishPlaying(Status status) {
  std::vector<std::function<void(Status)>> done;
  {
    std::lock_guard lock(mu_);
    // A buffer scheduled by one of these callbacks lands in the emptied list; it waits for the
    // next call and is not in the returned count.
    done.swap(waiting_);
  }
  for (auto& d : done) d(status);
  return done.size();
}

bool FakePlayback::waitForScheduled(size_t count, double seconds) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return played_.size() >= count; });
}

std::vector<FakePlayback::Start> FakePlayback::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<FakePlayback::Buffer> FakePlayback::played() const {
  std::lock_guard lock(mu_);
  return played_;
}

size_t FakePlayback::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

size_t FakePlayback::liveOutputs() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::unique_ptr<PlaybackOutput> FakePlayback::start(int32_t sampleRate, std::optional<uint32_t> device,
                                                    Status* error) {
  std::lock_guard lock(mu_);
  // Recorded before the checks, so failed attempts show up in starts() as well.
  starts_.push_back({sampleRate, device});
  if (startFailure_) {
    *error = Status::failed(*startFailure_);
    return nullptr;
  }
  if (device) {
    bool known = false;
    for (const auto& d : devices_) known = known || d.id == *device;
    if (!known) {
      *error = Status::failed("No audio output device has the id " + std::to_string(*device) + ".");
      return nullptr;
    }
  }
  // Paired with the decrement in ~Output(). Failed starts return before this and are not counted.
  ++live_;
  return std::make_unique<Output>(shared_from_this(), sampleRate);
}

std::vector<PlaybackDevice> FakePlayback::devices() {
  std::lock_guard lock(mu_);
  return devices_;
}

}  // namespace quillet::platform::testing
