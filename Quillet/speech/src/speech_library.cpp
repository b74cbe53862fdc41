/*
 * Runs at most one background download per speech model id, shares its progress and outcome among
 * the callers that asked for it, and works out which model to use. A call to download registers
 * callbacks, then starts a thread or joins the running one. That thread works through the store
 * and posts its results to the main executor, where finished clears the entries and answers the
 * waiters. No lock guards tasks_, progress_, listeners_ or waiters_, so they must be touched on
 * the main loop alone.
 */
#include "quillet/speech/speech_library.h"

#include "quillet/platform/executor.h"

namespace quillet {

// A null pointer, which stands for success in an Outcome, gives an empty string. Rethrowing is the
// only way to reach the message inside an exception_ptr.
std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

SpeechLibrary::SpeechLibrary(ModelStore& store, platform::Executor& main, ChoiceStore choice, LogFunction log)
    : store_(store), main_(main), choiceStore_(std::move(choice)), log_(std::move(log)) {}

SpeechLibrary::~SpeechLibrary() {
  *alive_ = false;
  tasks_.clear();  // each jthread asks its download to stop and waits for it
}

void SpeechLibrary::log(const std::string& line) const {
  if (log_) log_(line);
}

const SpeechOption* SpeechLibrary::find(const std::vector<SpeechOption>& options, const std::string& id) const {
  for (const auto& o : options)
    if (o.id == id) return &o;
  return nullptr;
}

void SpeechLibrary::remove(const std::string& id) {
  const auto options = store_.speechOptions();
  const SpeechOption* option = find(options, id);
  if (!option) throw LibraryError::unknownModel();
  if (option->built_in) throw LibraryError::builtIn();
  // The stop is requested before the files go, and the store checks for it again just before it
  // renames a file into place. This does not wait for the thread: waiters hear of the end later,
  // through finished.
  cancel(id);
  store_.remove(id);
  // The saved choice is cleared only when it names the removed model; a choice of another model
  // stays.
  if (choiceStore_.read && choiceStore_.read() == id && choiceStore_.write) choiceStore_.write(std::nullopt);
  log("Removed the speech model " + id);
}

void SpeechLibrary::choose(const std::string& id) {
  const auto options = store_.speechOptions();
  const SpeechOption* option = find(options, id);
  if (!option) throw LibraryError::unknownModel();
  if (!option->available) throw LibraryError::unavailable();
  if (choiceStore_.write) choiceStore_.write(id);
  log("Speech model chosen: " + id + (option->installed ? "" : " (not downloaded yet)"));
}

// An unknown or unavailable request is ignored in favour of the saved choice. The first flag says
// a fallback replaced the candidate, the second that the candidate must be downloaded first. If A
// is wanted but not installed, the result is {B, true, false} when B can stand in, else {A, false,
// true}.
std::optional<SpeechLibrary::Choice> SpeechLibrary::choice(const std::optional<std::string>& requested) {
  const auto options = store_.speechOptions();
  std::optional<std::string> candidate;
  if (requested) {
    const SpeechOption* o = find(options, *requested);
    if (o && o->available) candidate = *requested;
  }
  if (!candidate) {
    const auto saved = choiceStore_.read ? choiceStore_.read() : std::nullopt;
    candidate = SpeechChoice::resolve(saved, options);
  }
  if (!candidate || options.empty()) return std::nullopt;
  const SpeechOption* option = find(options, *candidate);
  if (!option) return std::nullopt;
  if (option->installed) return Choice{*candidate, false, false};
  if (auto fallback = SpeechChoice::fallback(*candidate, options)) return Choice{*fallback, true, false};
  return Choice{*candidate, false, true};
}

Object SpeechLibrary::payload() {
  const auto saved = choiceStore_.read ? choiceStore_.read() : std::nullopt;
  return SpeechChoice::payload(store_.speechOptions(), saved, progress_);
}

void SpeechLibrary::download(const std::string& id, const std::string& base, std::function<void(double)> progress,
                             std::function<void(Outcome)> completion) {
  const auto options = store_.speechOptions();
  const SpeechOption* option = find(options, id);
  if (!option) {
    if (completion) completion(std::make_exception_ptr(LibraryError::unknownModel()));
    return;
  }
  if (!option->available) {
    if (completion) completion(std::make_exception_ptr(LibraryError::unavailable()));
    return;
  }
  if (option->installed) {
    if (completion) completion(nullptr);
    return;
  }
  // What this build could not verify it does not fetch: say so now instead of starting a
  // download that the store would refuse before its first request.
  if (!tasks_.count(id) && !store_.canDownload(id)) {
    const auto refused = std::make_exception_ptr(StoreError::notDownloadable(option->label));
    log("Speech model download " + id + " refused: " + describe(refused));
    if (completion) completion(refused);
    return;
  }
  if (progress) listeners_[id].push_back(progress);
  // Both callbacks are registered before the check for a running task, so a caller that joins is
  // served like the first one.
  if (completion) waiters_[id].push_back(std::move(completion));
  if (tasks_.count(id)) {
    if (auto p = progress_.find(id); p != progress_.end() && progress) progress(p->second);
    return;
  }
  progress_[id] = 0;
  log("Downloading the speech model " + id);
  auto onProgress = [this, id, alive = std::weak_ptr<bool>(alive_)](double f) {  // main loop
    if (alive.expired() || !tasks_.count(id)) return;
    progress_[id] = f;
    // Iterates over a copy, because a listener may call download for the same id and so grow the
    // vector.
    auto listeners = listeners_[id];
    for (auto& l : listeners) l(f);
  };
  // The thread owns copies of id and base because download returns at once. It may use store_ and
  // main_ through this because the destructor joins it. Everything thrown is caught, since an
  // exception leaving a thread ends the process.
  tasks_[id] = std::jthread([this, id, base, onProgress, alive = std::weak_ptr<bool>(alive_)](std::stop_token stop) {
    Outcome outcome;
    try {
      store_.download(id, base, onProgress, stop);
    } catch (...) {
      outcome = std::current_exception();
    }
    // The posted call can outlive the library, so it checks alive before it touches this.
    main_.post([this, id, outcome, alive] {
      if (!alive.expired()) finished(id, outcome);
    });
  });
}

void SpeechLibrary::finished(const std::string& id, Outcome outcome) {
  auto task = tasks_.find(id);
  if (task != tasks_.end()) {
    task->second.join();  // it has posted its outcome and is ending
    tasks_.erase(task);
  }
  progress_.erase(id);
  listeners_.erase(id);
  // Waiters are moved out and all entries for the id erased before any waiter runs, so one that
  // calls download again starts from a clean state.
  std::vector<std::function<void(Outcome)>> waiters;
  if (auto w = waiters_.find(id); w != waiters_.end()) {
    waiters = std::move(w->second);
    waiters_.erase(w);
  }
  if (outcome) log("Speech model download " + id + " ended: " + describe(outcome));
  for (auto& w : waiters) w(outcome);
}

void SpeechLibrary::cancel(const std::string& id) {
  if (auto task = tasks_.find(id); task != tasks_.end()) task->second.request_stop();
}

}  // namespace quillet
