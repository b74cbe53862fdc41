// The utterance queue, dialogs and questions of AgentFlow.
#include <chrono>
#include <string_view>

#include "agent_flow_impl.h"
#include "larkspur/voice/larkspur_error.h"
#include "text_trim.h"

namespace larkspur::voice {
namespace {

const char* const kTimedOut = "Timed out waiting for an answer";
const char* const kStartOver = "Sorry, I didn't get that. Let's start over.";

}  // namespace

void SettleSignal::fire() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    signalled_ = true;
  }
  fired_.notify_all();
}

void SettleSignal::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  fired_.wait(hold, [this] { return signalled_; });
}

std::shared_ptr<SettleSignal> AgentFlow::Impl::makeSettleSignal() {
  auto signal = std::make_shared<SettleSignal>();
  std::lock_guard<std::mutex> hold(lock);
  if (closing) {
    signal->fire();
  } else {
    settleWaiters.push_back(signal);
  }
  return signal;
}

AgentFlow::Impl::Waiters AgentFlow::Impl::takeWaiters() {
  Waiters taken;
  taken.swap(settleWaiters);
  return taken;
}

void AgentFlow::Impl::release(const Waiters& waiters) {
  if (releasedSeam) releasedSeam(waiters.size());
  for (const auto& signal : waiters) signal->fire();
}

void AgentFlow::Impl::handleUtterance(const std::string& text) {
  const std::string utterance = trimmedText(text);
  if (utterance.empty()) return;
  {
    // A flow being destroyed hears nothing more, such as the microphone lines still queued.
    std::lock_guard<std::mutex> hold(lock);
    if (closing) return;
  }
  callTextHandlers(heardHandlers, utterance);
  uint64_t ticket;
  {
    std::unique_lock<std::mutex> hold(lock);
    if (closing) return;
    ticket = nextTicket++;
    turn.wait(hold, [&] { return serving == ticket || closing; });
    if (closing) return;
  }
  try {
    processUtterance(utterance);
  } catch (...) {
    reportError(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    ++serving;
  }
  turn.notify_all();
}

std::vector<std::string> AgentFlow::Impl::activeGlobals() const {
  bool idle;
  {
    std::lock_guard<std::mutex> hold(lock);
    idle = !activeDialog && !pending;
  }
  if (flowScopedGlobals.empty() || !idle) return globalOrder;
  std::vector<std::string> out;
  for (const std::string& phrase : globalOrder) {
    if (!flowScopedGlobals.count(phrase)) out.push_back(phrase);
  }
  return out;
}

void AgentFlow::Impl::processUtterance(const std::string& text) {
  std::vector<std::string> candidates = activeGlobals();
  candidates.insert(candidates.end(), flowOrder.begin(), flowOrder.end());
  std::optional<std::string> match;
  if (!candidates.empty()) match = matcher()->bestMatch(text, candidates, threshold);

  if (match && globals.count(*match)) {
    const auto signal = makeSettleSignal();
    runGlobal(*match);
    Waiters settled;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!activeDialog || pending) settled = takeWaiters();
    }
    release(settled);
    signal->wait();
    return;
  }

  std::optional<Pending> waiting;
  std::shared_ptr<SettleSignal> signal;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (pending) {
      // A waiting question takes the utterance, even one that resembles a trigger phrase.
      signal = std::make_shared<SettleSignal>();
      settleWaiters.push_back(signal);
      waiting = takePending();
    } else if (activeDialog) {
      return;  // a dialog runs and waits for nothing: the utterance is dropped
    }
  }
  if (waiting) {
    waiting->end(Outcome::Kind::answered, text);
    signal->wait();
    return;
  }

  if (match && flows.count(*match)) {
    signal = makeSettleSignal();
    startDialog(*match, flows.at(*match));
    signal->wait();
    return;
  }
  callTextHandlers(unmatchedHandlers, text);
}

void AgentFlow::Impl::runGlobal(const std::string& phrase) {
  const auto found = globals.find(phrase);
  if (found == globals.end()) return;
  std::shared_ptr<Dialog> dialog;
  {
    std::lock_guard<std::mutex> hold(lock);
    dialog = activeDialog;
    globalRunner = std::this_thread::get_id();
  }
  if (!dialog) dialog = std::make_shared<Dialog>(phrase, weak_from_this(), false);

  std::exception_ptr error;  // other than the two that end or restart the dialog
  bool cancelled = false, restarted = false;
  try {
    found->second(*dialog);
  } catch (const DialogCancelled&) {
    cancelled = true;
  } catch (const DialogRestart&) {
    restarted = true;
  } catch (...) {
    error = std::current_exception();
  }

  std::optional<Pending> waiting;
  {
    std::lock_guard<std::mutex> hold(lock);
    globalRunner = std::thread::id();
    if (cancelled || restarted) {
      if (pending) {
        // The waiting question ends with the error inside its dialog, which then ends or
        // starts over.
        waiting = takePending();
      } else if (cancelled) {
        // A running dialog stops being active; its next question fails.
        activeDialog.reset();
        activeTriggerPhrase.reset();
      }
    }
  }
  if (waiting) {
    waiting->end(cancelled ? Outcome::Kind::cancelled : Outcome::Kind::restarted);
  } else if (error) {
    reportError(error);
  }
}

void AgentFlow::Impl::startDialog(const std::string& trigger, DialogHandler handler) {
  std::lock_guard<std::mutex> hold(lock);
  if (closing) return;
  // Threads of dialogs that have ended are joined here, so they do not pile up.
  for (auto it = dialogThreads.begin(); it != dialogThreads.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = dialogThreads.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([self = shared_from_this(), trigger, handler = std::move(handler), finished] {
    self->runDialog(trigger, handler);
    finished->store(true);
  });
  dialogThreads.push_back({std::move(thread), std::move(finished)});
}

void AgentFlow::Impl::runDialog(const std::string& trigger, const DialogHandler& handler) {
  std::shared_ptr<Dialog> dialog;
  for (;;) {
    dialog = std::make_shared<Dialog>(trigger, weak_from_this(), true);
    {
      std::lock_guard<std::mutex> hold(lock);
      activeDialog = dialog;
      activeTriggerPhrase = trigger;
    }
    try {
      handler(*dialog);
    } catch (const DialogRestart&) {
      bool stillActive;
      {
        std::lock_guard<std::mutex> hold(lock);
        stillActive = activeDialog == dialog && !closing;
      }
      if (stillActive) continue;  // a new Dialog, with empty state
    } catch (const DialogCancelled&) {
    } catch (const DialogNoMatch&) {
      try {
        say(kStartOver);
      } catch (...) {
      }
    } catch (...) {
      reportError(std::current_exception());
    }
    break;
  }
  // Only the active dialog's end settles the flow. One that was cancelled or replaced was
  // settled for when that happened; its end now would let the utterance that waits on the
  // dialog running since go on too early, and the next one would be dropped.
  Waiters settled;
  {
    std::lock_guard<std::mutex> hold(lock);
    // A dialog started since keeps its record.
    if (activeDialog == dialog) {
      activeDialog.reset();
      activeTriggerPhrase.reset();
      settled = takeWaiters();
    }
  }
  if (dialogEndedSeam) dialogEndedSeam();
  release(settled);
}

std::string AgentFlow::Impl::waitForAnswer(const Dialog& dialog, std::optional<double> timeout) {
  auto answer = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = answer->get_future();
  std::optional<Pending> replaced;
  Waiters settled;  // the flow now waits, which is a settled state
  {
    std::lock_guard<std::mutex> hold(lock);
    if (closing) throw DialogCancelled();
    // A dialog that was cancelled, or replaced, while it ran ends at its next question.
    if (dialog.startedByTrigger() && activeDialog.get() != &dialog) throw DialogCancelled();
    // Later utterances queue behind a global handler, so none could ever answer it.
    if (!timeout && globalRunner == std::this_thread::get_id()) throw DialogNoMatch(kTimedOut);
    replaced = takePending();
    Pending next{answer, {}, ++lastPendingId};
    if (timeout) {
      const auto delay = std::chrono::nanoseconds(int64_t(*timeout * 1e9));
      next.timer = timers->postAfter(delay, [weak = weak_from_this(), id = next.id] {
        if (auto self = weak.lock()) self->failPendingIf(id, Outcome::Kind::timedOut);
      });
    }
    pending = std::move(next);
    settled = takeWaiters();
  }
  // Only one question waits at a time: the one it replaces ends as cancelled.
  if (replaced) replaced->end(Outcome::Kind::cancelled);
  release(settled);
  Outcome outcome = result.get();
  switch (outcome.kind) {
    case Outcome::Kind::answered:
      break;
    case Outcome::Kind::cancelled:
      throw DialogCancelled();
    case Outcome::Kind::restarted:
      throw DialogRestart();
    case Outcome::Kind::timedOut:
      throw DialogNoMatch(kTimedOut);
  }
  return std::move(outcome.answer);
}

std::optional<AgentFlow::Impl::Pending> AgentFlow::Impl::takePending() {
  std::optional<Pending> taken = std::move(pending);
  pending.reset();
  if (taken) taken->timer.cancel();
  return taken;
}

void AgentFlow::Impl::failPendingIf(uint64_t id, Outcome::Kind kind) {
  std::optional<Pending> waiting;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!pending || pending->id != id) return;
    waiting = takePending();
  }
  waiting->end(kind);
}

// The dialog stops being active, its waiting question is taken and the flow settles, all in
// one step: an utterance coming meanwhile neither answers the cancelled question nor goes on
// before the dialog it starts has settled.
bool AgentFlow::Impl::cancel() {
  std::optional<Pending> waiting;
  Waiters settled;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!activeDialog) return false;
    activeDialog.reset();
    activeTriggerPhrase.reset();
    waiting = takePending();
    // The cancelled dialog's end will not settle the flow: an utterance waiting on it goes on now.
    settled = takeWaiters();
  }
  if (dialogEndedSeam) dialogEndedSeam();
  if (waiting) waiting->end(Outcome::Kind::cancelled);
  release(settled);
  return true;
}

void AgentFlow::Impl::shutdown() {
  std::optional<Pending> waiting;
  Waiters waiters;
  std::unique_ptr<quillet::platform::SerialQueue> lines;
  std::vector<DialogThread> threads;
  {
    std::lock_guard<std::mutex> hold(lock);
    closing = true;
    waiting = takePending();
    waiters = takeWaiters();
    lines = std::move(micQueue);
  }
  turn.notify_all();
  if (waiting) waiting->end(Outcome::Kind::cancelled);
  release(waiters);
  close();
  lines.reset();  // runs the lines already queued, which return at once, and joins
  {
    std::lock_guard<std::mutex> hold(lock);
    threads.swap(dialogThreads);
  }
  for (DialogThread& t : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // a handler that destroyed its own flow; it ends on its own
    } else {
      t.thread.join();
    }
  }
  ownTimers.reset();
}

}  // namespace larkspur::voice
