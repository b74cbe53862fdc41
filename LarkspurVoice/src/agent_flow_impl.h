// The inside of AgentFlow: its settings, components and the state of its dialogs, shared
// by the flow's own threads. agent_flow.cpp holds configuration, loading and speaking;
// agent_flow_routing.cpp the utterance queue, dialogs and questions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dialog_host.h"
#include "larkspur/voice/agent_flow.h"
#include "quillet/platform/serial_queue.h"

namespace larkspur::voice {

// Fires at most once; wait() returns once it has fired.
class SettleSignal {
 public:
  void fire();
  void wait();

 private:
  std::mutex lock_;
  std::condition_variable fired_;
  bool signalled_ = false;
};

struct AgentFlow::Impl final : DialogHost, std::enable_shared_from_this<AgentFlow::Impl> {
  explicit Impl(std::shared_ptr<quillet::platform::Executor> timerExecutor);
  ~Impl() override;

  using Waiters = std::vector<std::shared_ptr<SettleSignal>>;  // utterances waiting for the flow to settle

  // ---- Settings and handlers: written by the builders before use, read afterwards.
  std::vector<std::string> flowOrder;
  std::map<std::string, DialogHandler> flows;
  std::vector<std::string> globalOrder;
  std::map<std::string, DialogHandler> globals;
  std::set<std::string> flowScopedGlobals;
  std::string languageCode = "en";
  ModelArch arch = ModelArch::mediumStreaming;
  std::optional<std::string> voiceId;
  bool wantsMicrophone = true;
  bool wantsSpeech = true;
  float threshold = 0.7f;
  std::optional<std::filesystem::path> modelDirectory;
  std::function<void(double, const std::string&)> progressHandler;
  TextHandler speakOverride;
  std::vector<TextHandler> heardHandlers;
  std::vector<TextHandler> saidHandlers;
  std::vector<std::function<void(std::exception_ptr)>> errorHandlers;
  std::vector<TextHandler> unmatchedHandlers;

  // ---- Components and dialog state, under `lock`.
  mutable std::mutex lock;
  std::shared_ptr<EmbeddingModel> embedding;
  std::shared_ptr<const PhraseMatcher> currentMatcher = std::make_shared<PhraseMatcher>();
  std::shared_ptr<MicTranscriber> mic;
  bool ownsMic = true;
  bool micLive = false;  // from load() to close(): the lines of `mic` reach the flow
  std::vector<std::weak_ptr<MicTranscriber>> attachedMics;  // each has the flow's listener
  std::shared_ptr<TextToSpeech> tts;
  bool ownsTts = true;

  // How a waiting question ends: with its answer, or with the dialog error it fails with.
  // It travels as a value and the asking thread throws an exception object of its own: one
  // shared between threads is freed through a reference count the thread sanitizer cannot see.
  struct Outcome {
    enum class Kind { answered, cancelled, restarted, timedOut } kind;
    std::string answer;
  };
  struct Pending {
    std::shared_ptr<std::promise<Outcome>> answer;
    quillet::platform::TimerHandle timer;
    uint64_t id = 0;
    void end(Outcome::Kind kind, std::string text = {}) const { answer->set_value({kind, std::move(text)}); }
  };
  struct DialogThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::shared_ptr<Dialog> activeDialog;
  std::optional<std::string> activeTriggerPhrase;
  std::optional<Pending> pending;
  uint64_t lastPendingId = 0;
  int speaking = 0;                   // says in progress; microphone lines are dropped meanwhile
  uint64_t nextTicket = 0;            // utterances in arrival order
  uint64_t serving = 0;               // the ticket being processed
  std::condition_variable turn;
  Waiters settleWaiters;
  std::thread::id globalRunner;       // the thread running a global handler, if any
  bool closing = false;               // the flow is being destroyed
  std::vector<DialogThread> dialogThreads;
  std::unique_ptr<quillet::platform::SerialQueue> micQueue;

  std::shared_ptr<quillet::platform::Executor> timers;
  std::unique_ptr<quillet::platform::SerialQueue> ownTimers;

  // ---- Test seams, set before the flow is used. `dialogEnded` runs once a dialog has ended
  // (on its own thread, or on the thread that cancelled it), before the utterances waiting
  // for that end go on; `released` sees how many waiting utterances each settling lets go,
  // on the thread that lets them go.
  std::function<void()> dialogEndedSeam;
  std::function<void(size_t)> releasedSeam;

  // ---- DialogHost.
  void say(const std::string& text) override;
  std::string waitForAnswer(const Dialog& dialog, std::optional<double> timeout) override;
  std::shared_ptr<const PhraseMatcher> matcher() const override;

  // ---- Routing (agent_flow_routing.cpp).
  void handleUtterance(const std::string& text);
  void processUtterance(const std::string& text);
  std::vector<std::string> activeGlobals() const;
  void runGlobal(const std::string& phrase);
  void startDialog(const std::string& trigger, DialogHandler handler);
  void runDialog(const std::string& trigger, const DialogHandler& handler);
  std::optional<Pending> takePending();  // caller holds `lock`
  void failPendingIf(uint64_t id, Outcome::Kind kind);
  // The flow settles in the same locked step that changes its state: the utterances waiting
  // by then are taken with that change, and let go once the lock is released. Taken later,
  // they could include an utterance that waits for what happens next.
  std::shared_ptr<SettleSignal> makeSettleSignal();
  Waiters takeWaiters();  // caller holds `lock`
  void release(const Waiters& waiters);
  bool cancel();
  // Fails the waiting question, lets every waiter go, stops the microphone queue and joins
  // the dialog threads.
  void shutdown();

  // ---- Speaking and components (agent_flow.cpp).
  void speak(const std::string& text);
  void setSpeaking(bool on);
  void sayStream(const std::function<void(const TextSink&)>& body);
  void streamThrough(TextToSpeech& synthesizer, const std::function<void(const TextSink&)>& body);
  void load(std::stop_token stop);
  void close();
  void attachMicrophone(const std::shared_ptr<MicTranscriber>& microphone);
  void onMicrophoneLine(const MicTranscriber* source, const std::string& text);

  // Handler calls that never throw: errors go to the error handlers, whose own errors are
  // dropped.
  void reportError(std::exception_ptr error);
  void callTextHandlers(const std::vector<TextHandler>& handlers, const std::string& text);
};

}  // namespace larkspur::voice
