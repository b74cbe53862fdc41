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

struct MeetingAudio::Shared : std::enable_shared_from_this<Shared> {
  Shared(platform::MainLoop& m, std::filesystem::path keptRoot, const platform::Clock& c)
      : main(m), kept(std::move(keptRoot)), clock(c) {}

  platform::MainLoop& main;
  std::unique_ptr<TranscriptionEngine> streaming;
  std::unique_ptr<TranscriptionEngine> accurate;
  MeetingAudioStore kept;
  const platform::Clock& clock;
  std::weak_ptr<MeetingAudio*> coordinator;  // for sends, on the main loop only
  // Where every stream's audio is kept and fed, one step after another: the page's audio,
  // the system audio frames, and the steps that bound them (a meeting's kept audio
  // beginning and ending, a pause's silence, a stop). The coordinator owns it.
  std::weak_ptr<platform::Executor> pageQueue;

  // Written on the main loop, read on the capture queue.
  std::atomic<bool> useParakeet{false};
  std::atomic<bool> framesToPage{false};
  std::atomic<bool> closing{false};  // the coordinator is going: replays end

  // Page queue only: system audio is not transcribed while set.
  bool paused = false;

  // Held system audio, fed, held and cleared on the page queue. `direct` is set once a
  // flush has emptied the buffer into an open "them" stream, and cleared when a frame finds
  // that stream closed or the capture stops: until then every frame is held, so each frame
  // reaches the kept audio and the engine once, in order. `bufferLock` lets the main loop
  // read how much is held.
  mutable std::mutex bufferLock;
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

  // Capture queue: levels or the frame to the page, else the frame on to the page queue.
  void systemFrame(const std::vector<std::uint8_t>& frame);
  // Page queue: one frame to the kept audio and the engine, or held until "them" opens.
  void themFrame(std::vector<float> samples);
  void holdLocked(std::vector<float> samples);
  void clearHeld();
  // Page queue: feeds the held frames, oldest first; then frames go straight to the engine
  // while "them" stays open.
  void flushHeld();
  // Page queue: the capture stopped; frames from now on wait for the next "them" stream.
  void stopThem();
  void feedThem(std::vector<float> samples);
  // Runs `send` on the main loop with the coordinator, when it still exists.
  void toCoordinator(std::function<void(MeetingAudio&)> send);
};

}  // namespace quillet
