// A voice agent: trigger phrases start scripted dialogs, global phrases ("cancel", "start
// over" and the caller's own) act at any time, and everything else goes to the "otherwise"
// handlers. Utterances come typed (handleUtterance) or from the microphone.
//
// Each utterance is matched against the phrases in effect by embedding similarity (by
// whole words before load() and after close()) and routed to a global handler, to the
// question a dialog waits on, to a new dialog, or to the otherwise handlers.
//
// Threads: utterances are processed one at a time, in the order their calls arrive, on the
// calling thread; handleUtterance returns once the flow has settled (a question waits, the
// dialog ended, or nothing runs). Microphone lines reach it through one serial queue.
// Dialog handlers run on threads the flow owns; global handlers run on the processing
// thread. Answer time-outs run on the flow's timer executor. Destroying the flow fails a
// waiting question with DialogCancelled and joins its dialog threads.
//
// Configure and load a flow before feeding it utterances.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "larkspur/voice/dialog.h"
#include "larkspur/voice/embedding_model.h"
#include "larkspur/voice/mic_transcriber.h"
#include "larkspur/voice/phrase_matcher.h"
#include "larkspur/voice/text_to_speech.h"
#include "quillet/platform/executor.h"

namespace larkspur::voice {

using DialogHandler = std::function<void(Dialog&)>;
using TextHandler = std::function<void(const std::string&)>;
// Receives the pieces of a reply as they are produced.
using TextSink = std::function<void(const std::string&)>;

class AgentFlow {
 public:
  // Answer time-outs are timed on `timers` (on a queue of the flow's own when none).
  explicit AgentFlow(std::shared_ptr<quillet::platform::Executor> timers = nullptr);
  ~AgentFlow();
  AgentFlow(const AgentFlow&) = delete;
  AgentFlow& operator=(const AgentFlow&) = delete;

  // Builders: each changes one setting and returns this flow; load() applies the settings.
  AgentFlow& language(std::string code);
  AgentFlow& modelArch(ModelArch arch);
  AgentFlow& voice(std::string voiceId);
  AgentFlow& modelsFrom(std::filesystem::path folder);
  AgentFlow& microphone(bool wanted);
  AgentFlow& speech(bool wanted);
  AgentFlow& triggerThreshold(float threshold);  // inclusive; 0.7 by default
  AgentFlow& onProgress(std::function<void(double fraction, const std::string& detail)> handler);
  AgentFlow& onHeard(TextHandler handler);
  AgentFlow& onSaid(TextHandler handler);
  AgentFlow& onError(std::function<void(std::exception_ptr)> handler);
  // Speaks in place of the synthesizer; may throw.
  AgentFlow& speakWith(TextHandler speak);
  AgentFlow& otherwise(TextHandler handler);
  // A second registration of a phrase replaces its handler and keeps its place.
  AgentFlow& listenFor(const std::string& phrase, DialogHandler handler);
  // Registering "cancel" or "start over" replaces the built-in and makes it active always.
  AgentFlow& always(const std::string& phrase, DialogHandler handler);
  // A synthesizer and a transcriber the flow neither configures, loads nor closes.
  AgentFlow& useTextToSpeech(std::shared_ptr<TextToSpeech> tts);
  AgentFlow& useMicTranscriber(std::shared_ptr<MicTranscriber> mic);

  // Prepares the synthesizer (unless speech is off or spoken by speakWith), the embedding
  // model (with a new phrase matcher) and the microphone transcriber, downloading what is
  // missing, and lets the microphone's lines drive the flow (one listener per microphone,
  // however often it loads). With modelsFrom() and a microphone, the flow's own or a given
  // one, the embedding model keeps to its cache subfolder there, apart from the recognition
  // set. Blocks: run it off the main thread. Throws the first stage's error; components made
  // by earlier stages stay.
  void load(std::stop_token stop = {});

  // Processes one utterance; never throws.
  void handleUtterance(const std::string& text);
  // Throws LarkspurError::custom("No microphone. Call load() first, or use
  // handleUtterance() for text input.", -1) without a transcriber, or what starting throws.
  void startListening();
  void stopListening();

  // Speaks through speakWith, else the synthesizer, else the line "[AgentFlow] <text>" on
  // standard output. The microphone is muted meanwhile.
  void say(const std::string& text);
  // Speaks what `body` passes to its sink: with a synthesizer sentence by sentence while the
  // body still runs (also when speakWith is set), else all at once through say() when the
  // body returns. Throws what the body or speaking throws.
  void sayStream(const std::function<void(const TextSink& sink)>& body);

  bool isActive() const;
  std::optional<std::string> activeTrigger() const;
  // Ends the active dialog (its waiting question fails with DialogCancelled); false when
  // none is active.
  bool cancel();
  // Releases the models and the components the flow owns; the flow can be loaded again.
  // Given components stay: a given microphone is unmuted and drives the flow again only after
  // the next load().
  void close();

  struct Impl;

 private:
  friend struct AgentFlowTestAccess;  // the tests' way to the flow's seams
  std::shared_ptr<Impl> impl_;
};

}  // namespace larkspur::voice
