// Gathers a user's speech (from the microphone or from the caller) and keeps asking the
// core for a clean clip of it, the voice sample of a cloning synthesizer. Once a clip is
// found it is ready: ready callbacks run once and further audio is ignored.
//
// Threads: addAudio may come from any thread (the microphone's blocks arrive on a capture
// queue); every field is read and written under one lock, and the extraction and all
// callbacks run outside it, on the thread that ran the search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/pacing.h"
#include "quillet/platform/microphone.h"
#include "quillet/platform/serial_queue.h"

namespace larkspur::voice {

class VoiceClone : public std::enable_shared_from_this<VoiceClone> {
 public:
  using MicrophoneFactory = std::function<std::unique_ptr<quillet::platform::MicrophoneBackend>()>;

  static constexpr int32_t clipSampleRate = 16000;
  static constexpr double defaultMaxRecordSeconds = 20.0;
  // Most recent input kept for the search: 30 s, or two clips when a clip is longer.
  static constexpr double keptSeconds = 30.0;
  // Microphone audio is handed to addAudio in blocks of this many frames.
  static constexpr size_t microphoneBlockFrames = 4096;

  // Runs `use` with the handle of the synthesizer the clip is cut with, as it is now, and
  // keeps that synthesizer from being freed until `use` returns (-1 when there is none).
  using HandleProvider = std::function<void(const std::function<void(int32_t handle)>& use)>;

  // A recorder that searches with the synthesizer `handles` names at each search.
  static std::shared_ptr<VoiceClone> create(HandleProvider handles, float clipDurationSeconds,
                                            float minimumSpeechSeconds,
                                            std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  // A recorder that always searches with `ttsHandle`, which must outlive it.
  static std::shared_ptr<VoiceClone> create(int32_t ttsHandle, float clipDurationSeconds, float minimumSpeechSeconds,
                                            std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  ~VoiceClone();  // stops the microphone
  VoiceClone(const VoiceClone&) = delete;
  VoiceClone& operator=(const VoiceClone&) = delete;

  // Runs `handler` at once when the clip exists, else once when it is found.
  VoiceClone& onReady(std::function<void()> handler);
  // After every completed search: (seconds of input so far, seconds of speech in the best window).
  VoiceClone& onProgress(std::function<void(double recordedSeconds, double speechSeconds)> handler);
  // Where fromMicrophone records (PulseAudio's default source by default), and how it waits.
  VoiceClone& microphone(MicrophoneFactory factory);
  VoiceClone& pacing(Pacing pacing);

  bool isReady() const;
  double speechSeconds() const;
  // Every sample received since creation, reset() or the last change of input rate.
  double recordedSeconds() const;

  // Mono samples at `sampleRate`; ignored once ready, when empty or at a rate of 0 or less.
  // A change of rate drops what was recorded at the old rate. Searches after every quarter
  // second of new input.
  void addAudio(const std::vector<float>& samples, int32_t sampleRate);

  // Records from the microphone until a clip is found or `maxSeconds` have passed, then
  // makes one last search that asks for no minimum of speech. Returns the clip (16 kHz).
  // Throws: "No speech detected in <n>s of recording. Try again somewhere quieter.", the
  // last failure of the core's extraction when there was one, the microphone's error,
  // CancellationError when `stop` is requested, or an error for a `maxSeconds` that is not
  // a finite number of 0 or more.
  std::vector<float> fromMicrophone(double maxSeconds = defaultMaxRecordSeconds, std::stop_token stop = {});

  void cancel();  // stops the microphone
  void reset();   // back to collecting with an empty recording

  std::optional<std::vector<float>> audio() const;
  std::optional<std::string> transcript() const;
  int32_t sampleRate() const { return clipSampleRate; }
  int32_t ttsHandle() const;  // the synthesizer's handle now

 private:
  struct Capture;
  VoiceClone(HandleProvider handles, float clipDurationSeconds, float minimumSpeechSeconds,
             std::shared_ptr<const LarkspurAPI> api);
  void searchForClip(bool final);
  void startMicrophone();
  void stopMicrophone();

  const HandleProvider handles_;
  const float clipDurationSeconds_;
  const float minimumSpeechSeconds_;
  const std::shared_ptr<const LarkspurAPI> api_;

  mutable std::mutex lock_;
  std::vector<float> recording_;  // the most recent input, at most the kept length
  uint64_t recordedSamples_ = 0;  // all input at the current rate
  int32_t recordingSampleRate_ = clipSampleRate;
  int64_t samplesSinceSearch_ = 0;
  std::optional<std::vector<float>> clip_;
  std::optional<std::string> clipTranscript_;
  float speech_ = 0;
  std::exception_ptr lastError_;  // of the latest search; cleared by a search that succeeds
  std::vector<std::function<void()>> readyHandlers_;
  std::vector<std::function<void(double, double)>> progressHandlers_;
  MicrophoneFactory microphoneFactory_;
  Pacing pacing_;

  std::mutex micLock_;  // start and stop of the microphone, from any thread
  std::shared_ptr<Capture> capture_;
};

}  // namespace larkspur::voice
