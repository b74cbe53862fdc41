// The application's model store and speech library: the user's data folder, the sets that
// ship beside the executable, the real catalogue, the preferences, the log.
#include <unistd.h>

#include <mutex>

#include "quillet/audiokit/log.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/http_client.h"
#include "quillet/platform/paths.h"
#include "quillet/speech/model_store.h"
#include "quillet/speech/speech_library.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

void logLine(const std::string& line) { audiokit::log(line); }

// <executable>/../share/quillet/SpeechModels/larkspur, when the executable can be found.
std::optional<fs::path> bundledRoot() {
  // With an error code the lookup reports failure instead of throwing, and the store then simply
  // gets no bundled root.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // Two steps up drop the file name and its folder: /opt/q/bin/app gives
  // /opt/q/share/quillet/SpeechModels/larkspur.
  return exe.parent_path().parent_path() / "share/quillet/SpeechModels/larkspur";
}

// Guards both sharedStoreMade and sharedSets, which must change together.
std::mutex sharedSetsLock;
bool sharedStoreMade = false;
std::vector<ModelSet> sharedSets{SpeechModels::small(), SpeechModels::speakers()};

}  // namespace

// Takes effect only before the first call of ModelStore::shared. After that it returns false and
// changes nothing, because the store has already copied its sets.
bool ModelStore::useSharedSets(std::vector<ModelSet> sets) {
  std::lock_guard lock(sharedSetsLock);
  if (sharedStoreMade) return false;
  sharedSets = std::move(sets);
  return true;
}

ModelStore& ModelStore::shared() {
  // A function-local static is initialised once even when several threads arrive together.
  static ModelStore* store = [] {
    ModelStoreConfig c;
    const fs::path data = Preferences::supportFolder();
    c.root = data / "models/larkspur";
    c.accurateRoot = data / "models/accurate";
    c.bundledRoot = bundledRoot();
    {
      // Setting the flag and copying the sets under one lock means a concurrent useSharedSets
      // either gets its sets into this copy or returns false.
      std::lock_guard lock(sharedSetsLock);
      sharedStoreMade = true;
      c.bundledSets = sharedSets;
    }
    c.accurateSets = AccurateModels::mac_parakeet_download();
    c.http = platform::makeCurlHttpClient();
    c.userAgent = "QuilletDesktop/" + Preferences::version() + " (macos)";
    c.main = &appMainLoop();
    c.log = logLine;
    // The preference is either true or absent; false is never stored.
    c.setParakeetRemoved = [](bool removed) {
      auto& d = Preferences::shared().d();
      if (removed) {
        (void)d.set(pref::parakeetRemoved, true);
      } else {
        (void)d.remove(pref::parakeetRemoved);
      }
    };
    return new ModelStore(std::move(c));  // lives until the process ends
  }();
  return *store;
}

SpeechLibrary& SpeechLibrary::shared() {
  // The store is made first, as an argument, and neither object is ever destroyed, so the
  // library's reference to it stays valid until the process ends.
  static SpeechLibrary* library = new SpeechLibrary(
      ModelStore::shared(), appMainLoop(),
      ChoiceStore{[] { return Preferences::shared().d().stringValue(pref::speechModel); },
                  [](const std::optional<std::string>& id) {
                    // No choice is stored as a missing key, not as an empty string.
                    auto& d = Preferences::shared().d();
                    if (id) {
                      (void)d.set(pref::speechModel, *id);
                    } else {
                      (void)d.remove(pref::speechModel);
                    }
                  }},
      logLine);
  return *library;
}

}  // namespace quillet
