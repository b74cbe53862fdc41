// The capture coordinator: one page at a time owns the capture. It takes the pages' capture
// requests and events, starts system audio, routes the page's microphone audio ("me",
// "room") and system audio ("them") to the transcription engine and to the kept meeting
// audio, holds system audio until its engine stream opens, replays kept audio, and sends the
// owner lines, errors, levels, frames and progress.
//
// A capture is one owner's meeting. It begins when a page becomes the owner ("audio.start",
// "transcribe.prepare") and goes on while that page stops and starts its system audio again
// and closes and opens its streams. It ends with stop(), a takeover or the owner's page going
// away, and also when it has wound down:
//   the owner has stopped its system audio ("audio.stop", not followed by "audio.start"), and
//   none of its streams is open, opening or waiting to open (a stream that the owner asked to
//   stop counts as closed: it takes no more audio), once something of it ran (system audio or
//   a stream was asked for; a stop before that is a precaution and ends nothing).
// A capture that winds down ends as a stop ends it (its kept meeting closes, its held system
// audio is kept) and its page owns a new one at once, so the next meeting's audio never lands
// in the last kept one. The owner's "audio.keep" applies to its current capture at once;
// another page's waits for that page's own capture.
//
// Everything that runs later than the request that caused it (the explanation's answer, a
// system audio start, engine streams, replays, system audio frames, the pause's silence, the
// kept meeting) belongs to the capture that was current then, and is dropped, ended or
// answered where it arrives in another. An engine stream belongs to the capture that opened
// it until the engine has finished it: its lines and errors reach the owner only while that
// capture is current, and page audio is fed only into streams of the capture it was sent in.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillet/audio_output_kind.h"
#include "quillet/capture/system_audio_session.h"
#include "quillet/meeting_audio_store.h"
#include "quillet/platform/alerts.h"
#include "quillet/platform/defaults_store.h"
#include "quillet/speech/native_transcriber.h"
#include "quillet/speech_catalogue.h"
#include "quillet/window/bridge_host.h"
#include "quillet/window/page_dispatch.h"

namespace quillet {

class ModelStore;
class ParakeetTranscriber;
class SpeechLibrary;

// Both engines through their one shape, and the few steps that only one of them has.
struct MeetingEngines {
  std::unique_ptr<TranscriptionEngine> streaming;
  std::unique_ptr<TranscriptionEngine> accurate;
  // The streaming engine: download what is missing and load; load ahead of a meeting.
  std::function<void(const ModelSet&, std::set<bool> speakerModes, const std::string& base,
                     NativeTranscriber::Progress, NativeTranscriber::PrepareCompletion)>
      prepare;
  std::function<void(const ModelSet&, bool speakers)> warm;
  // The accurate engine: empties it when no stream is open; whether a recogniser was loaded.
  std::function<bool()> unloadAccurateIfIdle;

  static MeetingEngines of(std::unique_ptr<NativeTranscriber> streaming, std::unique_ptr<ParakeetTranscriber> accurate);
};

// The explanation shown before system audio is first captured, when the permission is not
// granted yet. Where it shows is the alerts' business.
platform::Alert systemAudioExplanation();

struct MeetingAudioConfig {
  platform::MainLoop* main = nullptr;
  std::unique_ptr<SystemAudioSession> system;
  MeetingEngines engines;
  SpeechLibrary* library = nullptr;
  ModelStore* store = nullptr;
  ModelSet model = SpeechModels::small();  // the streaming set that "transcribe.prepare" loads
  std::filesystem::path keptRoot;          // of the kept meeting audio
  // Runs kept-audio replays and the sweep of expired meetings, off the main loop. The
  // application's is a serial queue labelled "Quillet meeting replay".
  std::shared_ptr<platform::Executor> replayQueue;
  // Decodes the page's audio, writes the kept audio and feeds every stream, off the main
  // loop, so that a slow or stalled disk never holds up the window: the page's audio in the
  // order the page sent it, the system audio in the order it was captured, each in its
  // place among the steps that bound them (keeping a meeting, a pause, a stop). A serial
  // queue labelled "com.quillet.desktop.pageaudio" of its own when none is given.
  std::shared_ptr<platform::Executor> pageQueue;
  platform::DefaultsStore* defaults = nullptr;  // "explainedSystemAudio"
  std::shared_ptr<CapturePermission> permission;
  platform::Alerts* alerts = nullptr;
  std::function<AudioOutputKind()> outputKind;  // "audio.output"
  const platform::Clock* clock = nullptr;      // paces "audio.levels"; the system clock when null
  LogFunction log;
  // For tests: runs on the capture queue as a system frame is about to go on to the page
  // queue, to be fed there, or held until the engine's "them" stream opens.
  std::function<void()> atThemCheck;
};

class MeetingAudio final : public PageRequestService, public CaptureEvents {
 public:
  static constexpr std::size_t kMaxPageChunk = 80000;           // samples of one page chunk
  static constexpr std::size_t kMaxHeld = 19'200'000;           // samples of held system audio
  static constexpr std::int64_t kReplayChunk = 16000;           // samples fed per replay step
  static constexpr double kReplayBacklog = 30;                  // seconds queued before a replay waits
  static constexpr platform::Duration kReplayPoll = std::chrono::milliseconds(100);
  static constexpr platform::Duration kLevelInterval = std::chrono::milliseconds(90);

  explicit MeetingAudio(MeetingAudioConfig config);
  // The application's coordinator: PulseAudio, both engines over the shared store and
  // library, the preferences and the platform's alerts. Main loop.
  static std::unique_ptr<MeetingAudio> make(platform::MainLoop& main, platform::DefaultsStore& defaults,
                                            platform::Alerts& alerts, std::function<AudioOutputKind()> outputKind);
  // Stops capture, lets the engines go and answers what still waits.
  ~MeetingAudio() override;
  MeetingAudio(const MeetingAudio&) = delete;
  MeetingAudio& operator=(const MeetingAudio&) = delete;

  // The eleven capture requests; false for any other type (the reply is left alone).
  bool handleRequest(const BridgeMessage& request, BridgeHost& host, PageWindow* window,
                     const BridgeReply& reply) override;
  // The capture events; any other type is left alone.
  void handleEvent(const BridgeMessage& event, BridgeHost& host) override;
  // Stops system audio, finishes the capture's streams (their lines reach nobody now), closes
  // the kept audio and forgets the owner. Main loop.
  void stop();
  // A page has gone (its window closed, it navigated away or its process ended): the capture
  // it owns stops, and a meeting it asked to keep for its next capture is forgotten.
  void pageGone(const BridgeHost& page);
  // Whether either engine has a meeting stream open.
  bool isTranscribing() const;
  // Whether system audio is being captured.
  bool capturingSystemAudio() const;
  // Ends every stream of both engines and lets them unload; `then` runs on the main loop
  // once both have (at once when nothing is open), so that a model can go safely.
  void stopEngines(std::function<void()> then);
  // Called when system audio may not start for lack of permission.
  std::function<void()> onPermissionDenied;

  // For tests: the page that owns the capture (null when none) and the held system audio.
  BridgeHost* owner() const;
  std::size_t heldSamples() const;
  const MeetingAudioStore& kept() const;

 private:
  struct Shared;
  struct Replay;

  // The current capture, main loop only.
  struct Capture {
    std::uint64_t id = 0;
    std::weak_ptr<BridgeHost*> owner;
    int startsInFlight = 0;      // system audio starts not answered yet
    bool systemStarted = false;  // its system audio runs: a failure of the capture is this one's
    bool ran = false;            // system audio or a stream was asked for
    bool systemStopped = false;  // the owner stopped its system audio and has not started it again
    // The start that waits for the explanation to be answered, and its number.
    std::optional<BridgeReply> explaining;
    std::uint64_t explainingStart = 0;
  };
  // A meeting a page asked to keep before it owned a capture: kept once it does.
  struct PendingKeep {
    std::weak_ptr<BridgeHost*> page;
    std::string meeting;
  };
  // An engine stream from the request that opens it until the engine has finished it, and
  // the capture it belongs to. One per stream name: a stream of the same name opens only once
  // the last one is gone.
  struct StreamUse {
    std::uint64_t use = 0;  // which opening of the name
    std::uint64_t capture = 0;
    TranscriptionEngine* engine = nullptr;
    int opening = 0;         // starts asked of the engine and not answered yet
    bool closing = false;    // stopped by its owner or ended with its capture: takes no more audio
    bool finishing = false;  // the engine was asked to finish it
    std::vector<BridgeReply> stops;             // "transcribe.stop" requests answered when it is gone
    std::vector<std::function<void()>> whenGone;
  };
  // A "transcribe.start" that waits for streams of ended captures, or an earlier stream of
  // its name, to be finished.
  struct WaitingStart {
    std::uint64_t capture = 0;
    std::string stream;
    bool speakers = false;
    BridgeReply reply;
  };

  void audioStart(const BridgeMessage& request, BridgeHost& host, PageWindow* window, const BridgeReply& reply);
  void startSystemAudio(std::uint64_t capture, const BridgeReply& reply);
  // Answers a start that waits for the explanation with `code`, when one waits.
  void callOffExplainedStart(const std::string& code);
  void audioStop(BridgeHost& host);
  void prepare(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply);
  void transcribeStart(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply);
  void openStream(std::uint64_t capture, const std::string& stream, bool speakers, const BridgeReply& reply);
  void transcribeStop(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply);
  void replay(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply);
  void speechRequest(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply);
  void keep(const std::string& meeting, BridgeHost& host);
  void discard(const std::string& meeting);
  void pageAudio(const BridgeMessage& event, BridgeHost& host);
  // Runs `work` on the page queue, behind the page audio received before it.
  void inPageOrder(std::function<void(Shared&)> work);
  // Runs `then` on the main loop once the page audio received before it has been handled;
  // `gone` instead when the coordinator has gone meanwhile.
  void afterPageAudio(std::function<void(MeetingAudio&)> then, std::function<void()> gone = nullptr);
  void warm(const BridgeMessage& event);

  // Makes `host` the owner of a capture: the current one when `host` owns it, else a new one,
  // after the current capture ends (a takeover when its meeting runs).
  void own(BridgeHost& host);
  void beginCapture(BridgeHost& host);
  // Ends the current capture's own pieces: its kept meeting and held audio, its replays, a
  // start that waits for the explanation or a stream, its system audio frames, and closes its
  // streams (finished behind the page audio sent before).
  void endCapture();
  // Whether the current capture's meeting runs: system audio running or asked for, or
  // streams open, opening or waiting to open.
  bool meetingRuns() const;
  // Whether the current capture has streams open, opening or waiting to open.
  bool streamsRun() const;
  // The current capture ends, and its page owns a new one, once it has wound down.
  void windDownIfIdle();
  // A capture whose page has gone ends.
  void endOrphanedCapture();
  bool isCurrent(std::uint64_t capture) const { return capture_ && capture_->id == capture; }
  bool isOwner(const BridgeHost& host) const;
  void sendOwner(const std::string& type, Object payload);
  void say(const std::string& line) const;
  bool anyStream(const TranscriptionEngine& engine) const;
  // Ends the replays of `capture` (all when none), of `stream` only when given.
  void endReplays(std::optional<std::uint64_t> capture = std::nullopt, const std::string* stream = nullptr);

  // Whether `stream` is the current capture's: its lines and errors go to the owner.
  bool currentStream(const std::string& stream) const;
  // Whether a stream of an ended capture is still being finished.
  bool drainingEnded() const;
  // The streams that take no more audio from now on: fed nothing sent after this, finished
  // by their engine once what was sent before has been fed.
  void closeStreams(const std::vector<std::string>& streams);
  void finishStream(const std::string& stream, std::uint64_t use);
  // The engine has finished the stream (or it failed to open): its stops are answered and
  // the starts that waited for it go on.
  void streamGone(const std::string& stream, std::uint64_t use);
  void startWaiting();

  platform::MainLoop& main_;
  std::shared_ptr<Shared> shared_;  // what the capture queue and replays reach
  std::unique_ptr<SystemAudioSession> system_;
  SpeechLibrary* library_;
  ModelStore* store_;
  ModelSet model_;
  std::shared_ptr<platform::Executor> replayQueue_;
  std::shared_ptr<platform::Executor> pageQueue_;
  platform::DefaultsStore* defaults_;
  std::shared_ptr<CapturePermission> permission_;
  platform::Alerts* alerts_;
  std::function<AudioOutputKind()> outputKind_;
  LogFunction log_;

  std::optional<Capture> capture_;
  std::uint64_t captures_ = 0;
  std::uint64_t explanations_ = 0;
  std::vector<PendingKeep> pendingKeeps_;

  MeetingEngines engines_;  // the engine-specific steps; the engines themselves are shared
  std::map<std::string, StreamUse> streams_;
  std::uint64_t uses_ = 0;
  std::vector<WaitingStart> waitingStarts_;
  std::shared_ptr<MeetingAudio*> self_ = std::make_shared<MeetingAudio*>(this);
};

}  // namespace quillet
