// The page-facing front of the speech models: which are offered and chosen, the user's
// choice, downloads that every interested caller can join, cancellation and removal.
// Main loop only.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/payload.h"
#include "quillet/speech/model_store.h"

namespace quillet::platform {
class Executor;
}

namespace quillet {

class SpeechLibrary {
 public:
  // The saved choice under "speechModel": read, write, or remove (none).
  struct ChoiceStore {
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::optional<std::string>&)> write;
  };
  struct Choice {
    std::string id;
    bool fellBack = false;
    bool download = false;
    bool operator==(const Choice&) const = default;
  };
  // A finished download: null on success, else the error (StoreError, LibraryError,
  // DownloadCancelled, or the transport's or file system's error).
  using Outcome = std::exception_ptr;
  static constexpr const char* kKey = "speechModel";

  SpeechLibrary(ModelStore& store, platform::Executor& main, ChoiceStore choice, LogFunction log);
  ~SpeechLibrary();  // cancels running downloads and waits for them
  SpeechLibrary(const SpeechLibrary&) = delete;
  SpeechLibrary& operator=(const SpeechLibrary&) = delete;

  // The application's library over ModelStore::shared() and the preferences.
  static SpeechLibrary& shared();

  void remove(const std::string& id);  // throws LibraryError or the store's error
  void choose(const std::string& id);  // throws LibraryError
  std::optional<Choice> choice(const std::optional<std::string>& requested);
  Object payload();
  void download(const std::string& id, const std::string& base, std::function<void(double)> progress,
                std::function<void(Outcome)> completion);
  void cancel(const std::string& id);

  bool isDownloading(const std::string& id) const { return tasks_.count(id) != 0; }
  // The running download's fraction done; none before its first report.
  std::optional<double> progress(const std::string& id) const {
    auto p = progress_.find(id);
    return p == progress_.end() ? std::nullopt : std::optional<double>(p->second);
  }

 private:
  const SpeechOption* find(const std::vector<SpeechOption>& options, const std::string& id) const;
  void finished(const std::string& id, Outcome outcome);
  void log(const std::string& line) const;

  ModelStore& store_;
  platform::Executor& main_;
  ChoiceStore choiceStore_;
  LogFunction log_;
  std::map<std::string, std::jthread> tasks_;
  std::map<std::string, double, std::less<>> progress_;
  std::map<std::string, std::vector<std::function<void(double)>>> listeners_;
  std::map<std::string, std::vector<std::function<void(Outcome)>>> waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The text a page or a log line shows for a failure.
std::string describe(const std::exception_ptr& error);

}  // namespace quillet
