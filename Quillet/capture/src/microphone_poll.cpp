#include "quillet/capture/microphone_poll.h"

#include <chrono>

#include "quillet/audiokit/microphone_users.h"

namespace quillet {

struct MicrophonePoll::Run {
  OnList onList;
  platform::TimerHandle timer;
  bool reading = false;  // a read is out on the reader queue
};

namespace {

double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

platform::Duration duration(double s) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

MicrophonePoll::MicrophonePoll(platform::MainLoop& main, platform::Executor& reader, Read read)
    : main_(main), reader_(reader), read_(read ? std::move(read) : Read([] { return audiokit::MicrophoneUsers::bundleIds(); })) {}

MicrophonePoll::~MicrophonePoll() { stop(); }

void MicrophonePoll::start(OnList onList, bool now) {
  if (run_) return;
  auto run = std::make_shared<Run>();
  run->onList = std::move(onList);
  run_ = run;
  std::weak_ptr<Run> weak = run;
  run->timer = main_.repeat(duration(interval), duration(tolerance), [this, weak] {
    if (auto r = weak.lock()) tick(r);
  });
  if (now) tick(run);
}

void MicrophonePoll::stop() {
  if (!run_) return;
  run_->timer.cancel();
  run_.reset();
}

void MicrophonePoll::tick(const std::shared_ptr<Run>& run) {
  if (run->reading) return;
  run->reading = true;
  std::weak_ptr<Run> weak = run;
  // The poll may be gone when the list comes back: the task holds only the loop (which
  // outlives every poll) and the run, weakly.
  reader_.post([&main = main_, read = read_, weak] {
    std::vector<std::string> ids = read();
    main.post([&main, weak, ids = std::move(ids)] {
      auto r = weak.lock();
      if (!r) return;
      r->reading = false;
      r->onList(ids, seconds(main.clock().uptime()));
    });
  });
}

}  // namespace quillet
