// Where the speech models of both engines live on disk: built-in and downloaded sets of the
// Smaller engine, downloaded sets of the More Accurate engine, the two speech options, removal,
// the launch sweep, and verified downloads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quillet/platform/clock.h"
#include "quillet/speech/model_errors.h"
#include "quillet/speech/transcription_engine.h"
#include "quillet/speech_catalogue.h"
#include "quillet/speech_options.h"

namespace quillet::platform {
class Executor;
class HttpClient;
}  // namespace quillet::platform

namespace quillet {

struct ModelStoreConfig {
  std::filesystem::path root;          // downloaded Smaller sets
  std::filesystem::path accurateRoot;  // downloaded More Accurate sets
  std::optional<std::filesystem::path> bundledRoot;  // sets shipped with the application
  std::vector<ModelSet> bundledSets;                 // the Smaller recogniser, then its speakers
  std::vector<AccurateModelSet> accurateSets;        // what More Accurate downloads, in order
  std::shared_ptr<platform::HttpClient> http;
  std::string userAgent;
  platform::Executor* main = nullptr;  // where progress reports run
  LogFunction log;
  // Records that More Accurate was removed (true) or is being downloaded again (false).
  std::function<void(bool removed)> setParakeetRemoved;
  platform::Duration idleTimeout = std::chrono::seconds(60);
  platform::Duration totalTimeout = std::chrono::seconds(3600);
  // Tests: called by a download between verifying a file and putting it in place.
  std::function<void(const std::filesystem::path& dest)> beforePlacing;
};

class ModelStore {
 public:
  using Progress = std::function<void(double fraction)>;

  // One file to fetch: where from, where to, what the catalogue says of it, and the label of
  // the model it belongs to (for the texts the user reads; may be empty).
  struct Item {
    std::string url;
    std::filesystem::path dest;
    ModelFile file;
    std::string model;
  };

  explicit ModelStore(ModelStoreConfig config);
  ~ModelStore();  // waits for a sweep still running
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  // The application's store: the user's data folder, the sets beside the executable and the
  // real catalogue (or the sets named by useSharedSets). Created on first use.
  static ModelStore& shared();
  // Names the Smaller recogniser's set and its speaker set of the shared store, from the
  // application's configuration. Only before the store's first use: false after it.
  static bool useSharedSets(std::vector<ModelSet> sets);

  const ModelStoreConfig& config() const { return config_; }

  bool hasBundledModels();
  bool isBundled(const ModelSet& set);
  bool isInstalled(const ModelSet& set);
  std::filesystem::path folder(const ModelSet& set);
  bool isAccurateInstalled(const AccurateModelSet& set) const;
  std::vector<SpeechOption> speechOptions();

  // Deletes a downloaded model; throws the file system's error, or LibraryError for an id
  // that names neither option. Built-in copies are never touched.
  void remove(const std::string& id);
  // Deletes model folders nothing uses: synchronously, or on a thread of the store.
  void removeUnused();
  void removeUnusedInBackground();

  static std::int64_t directoryBytes(const std::filesystem::path& folder);
  static std::int64_t fileSize(const std::filesystem::path& file);
  static bool isComplete(const ModelSet& set, const std::filesystem::path& folder);

  // Whether download(id) could fetch what the model still lacks: a file that is missing
  // (or not at its catalogue size) needs a digest from the build, since no download of it
  // could be verified otherwise. False for an id that names neither option.
  bool canDownload(const std::string& id);

  // Verified downloads. Each blocks its (worker) thread until the last file is in place, and
  // throws at the first failure: StoreError, LibraryError, DownloadCancelled when `stop` was
  // requested or a removal of the model cancelled it, or the transport's or file system's
  // error. `onProgress` runs on the main loop. Downloads that need the same file at once
  // share one transfer of it. A file already in place with its catalogue size is checked
  // against its digest once, unless its set's revision marker vouches for it or the build
  // knows no digest for it (then its size decides). A file that has to be fetched but whose
  // digest the build does not know is refused before any request (kNotDownloadable). A removal
  // cancels every download of the removed model for good: the same `stop` token cannot
  // start one again.
  void download(const std::string& id, const std::string& base, Progress onProgress, std::stop_token stop);
  void download(const std::vector<ModelSet>& sets, const std::string& base, Progress onProgress,
                std::stop_token stop);
  void downloadAccurate(const std::vector<AccurateModelSet>& sets, const std::string& base, Progress onProgress,
                        std::stop_token stop);
  void fetch(const std::vector<Item>& items, const Progress& onProgress, std::stop_token stop);

 private:
  struct Running;  // one download call
  struct Flight;   // one transfer of one file, which every download that needs it waits for
  // What a verified file looked like on disk, to know it again without reading it.
  struct Stamp {
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stampOf(const std::filesystem::path& file);

  // Whether a download could bring `file` to `dest`: only with a digest to verify it, unless
  // it is already there at its catalogue size and nothing has to be fetched.
  static bool obtainable(const ModelFile& file, const std::filesystem::path& dest);
  bool isBundledLocked(const ModelSet& set);
  // `vouched`: per item, whether its set's revision marker vouches for a file in place.
  void fetchIn(Running& run, const std::vector<Item>& items, const Progress& onProgress,
               const std::vector<bool>& vouched);
  bool inPlace(const Item& item, bool vouched);
  bool knownGoodLocked(const Item& item) const;
  void fetchOne(const Item& item, Running& run, const std::function<void(std::int64_t)>& onReceived);
  void cancelDownloadsIn(const std::filesystem::path& folder);
  void log(const std::string& line) const;

  ModelStoreConfig config_;
  std::mutex cacheLock_;
  std::map<std::string, bool> bundledCache_;
  // Held alone by removal while it deletes; shared by every step of a download that makes,
  // places or deletes a file under a root, each of which first checks for cancellation under
  // it: once a removal has cancelled a download and taken this lock, that download changes
  // nothing more on disk.
  std::shared_mutex placeLock_;
  std::mutex runningLock_;  // guards the four below
  std::condition_variable_any flightEnded_;
  std::vector<Running*> running_;
  std::map<std::filesystem::path, std::shared_ptr<Flight>> flights_;  // by destination
  std::map<std::filesystem::path, Stamp> verified_;  // files in place whose digest matched
  std::vector<std::stop_token> revoked_;  // callers' tasks whose download a removal cancelled
  std::mutex sweepLock_;
  std::jthread sweep_;
};

}  // namespace quillet
