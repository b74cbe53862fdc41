// The part of the capture coordinator that the capture queue and the replay queue reach:
// the engines, the kept audio, the held system audio and the flags they read. It lives as
// long as the last of them needs it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "quillet/capture/meeting_audio.h"

namespace quillet {

struct MeetingAudio::Shared {
  Shared(platform::MainLoop& m, std::filesystem::path keptRoot, const platform::Clock& c)
      : main(m), kept(std::move(keptRoot)), clock(c) {}

  platform::MainLoop& main;
  std::unique_ptr<TranscriptionEngine> streaming;
  std::unique_ptr<TranscriptionEngine> accurate;
  MeetingAudioStore kept;
  const platform::Clock& clock;
  std::weak_ptr<MeetingAudio*> coordinator;  // for sends, on the main loop only

  // Written on the main loop, read on the capture queue.
  std::atomic<bool> useParakeet{false};
  std::atomic<bool> framesToPage{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> closing{false};  // the coordinator is going: replays end

  // Held system audio. `direct` is set once a flush has emptied the buffer into an open
  // "them" stream, and cleared when a frame finds that stream closed: until then every
  // frame is held, so each frame reaches the kept audio and the engine once, in order.
  // Both the frame's check of the stream and the flush's run under `bufferLock`.
  std::mutex bufferLock;
  std::deque<std::vector<float>> themBuffer;
  std::size_t themBuffered = 0;
  bool direct = false;

  // Capture queue only.
  std::function<void()> atThemCheck;  // tests
  std::optional<platform::Duration> lastLevelSent;
  float pageLevel = 0;

  // Replays running now, so that the coordinator can answer them when it goes.
  std::mutex replaysLock;
  std::vector<std::weak_ptr<Replay>> replays;

  TranscriptionEngine& engine() { return useParakeet ? *accurate : *streaming; }

  void systemFrame(const std::vector<std::uint8_t>& frame);
  void holdLocked(std::vector<float> samples);
  void clearHeld();
  // Feeds the held frames, oldest first, until the buffer is empty; then frames go straight
  // to the engine. Main loop.
  void flushHeld();
  void feedThem(std::vector<float> samples);
  // Runs `send` on the main loop with the coordinator, when it still exists.
  void toCoordinator(std::function<void(MeetingAudio&)> send);
};

}  // namespace quillet
