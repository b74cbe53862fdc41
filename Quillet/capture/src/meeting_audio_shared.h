// The part of the capture coordinator that the capture queue and the replay queue reach:
// the engines, the kept audio, the held system audio and the flags they read. It lives as
// long as the last of them needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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
  // The capture whose system audio the capture queue takes, 0 for none. Cleared on the main
  // loop when the system audio stops or the capture ends; set on the session queue just
  // before a capture's system audio begins, once every earlier run's frames are delivered.
  std::atomic<std::uint64_t> frameCapture{0};

  // Page queue only: the capture whose audio the page queue takes, 0 for none, and whether
  // its system audio is not transcribed for now.
  std::uint64_t pageCapture = 0;
  bool paused = false;
  // Page queue only: the engine streams that take audio, and the capture each belongs to. A
  // stream enters when its capture asks the engine to open it and leaves when it is stopped
  // or its capture ends, each in its place among the audio.
  std::map<std::string, std::uint64_t> streamCapture;

  // Held system audio, fed, held and cleared on the page queue. `direct` is set once a
  // flush has emptied the buffer into the capture's open "them" stream, and cleared when a
  // frame finds no such stream or the capture ends: until then every frame is held, so each
  // frame reaches the kept audio and the engine once, in order. `bufferLock` lets the main loop
  // read how much is held.
  mutable std::mutex bufferLock;
  std::deque<std::vector<float>> themBuffer;
  std::size_t themBuffered = 0;
  bool direct = false;

  // Capture queue only.
  std::function<void()> atThemCheck;  // tests
  std::optional<platform::Duration> lastLevelSent;
  float pageLevel = 0;

  // Replays running now, so that the coordinator can end them with their stream or capture.
  std::mutex replaysLock;
  std::vector<std::weak_ptr<Replay>> replays;

  TranscriptionEngine& engine() { return useParakeet ? *accurate : *streaming; }
  // Page queue: whether `capture`'s own `stream` is open to take its audio.
  bool takes(const std::string& stream, std::uint64_t capture) {
    auto it = streamCapture.find(stream);
    return capture != 0 && it != streamCapture.end() && it->second == capture && engine().hasStream(stream);
  }

  // Capture queue: levels or the frame to the page, else the frame on to the page queue.
  void systemFrame(const std::vector<std::uint8_t>& frame);
  // Page queue: one frame of `capture` to the kept audio and the engine, or held until
  // "them" opens; dropped when it is another capture's or the capture is paused.
  void themFrame(std::uint64_t capture, std::vector<float> samples);
  // Page queue: the pause's second of silence, in its place among the frames.
  void pauseThem(std::uint64_t capture);
  // Page queue: a frame (or the silence) to the engine and the kept audio, or held.
  void routeThem(std::vector<float> samples);
  void hold(std::vector<float> samples);
  // Page queue: the held frames go to the kept audio (not the engine), oldest first.
  void keepHeld();
  // Page queue: feeds the held frames of `capture`, oldest first; then frames go straight
  // to the engine while "them" stays open.
  void flushHeld(std::uint64_t capture);
  // Page queue: a capture begins, with the meeting to keep when one is named.
  void beginCapture(std::uint64_t capture, const std::optional<std::string>& meeting);
  // Page queue: the capture ends: its held audio is kept, its kept meeting ends, its streams
  // take no more of its audio.
  void endCapture();
  void feedThem(std::vector<float> samples);
  // Runs `send` on the main loop with the coordinator, when it still exists and `capture` is
  // still its current capture.
  void toCoordinator(std::uint64_t capture, std::function<void(MeetingAudio&)> send);
};

}  // namespace quillet
