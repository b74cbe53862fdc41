// An empty model cache of one test's own: $XDG_CACHE_HOME points into a fresh folder while
// it lives and is given back its earlier value afterwards. The default model cache is shared
// by the whole test process, so a test that writes into it would otherwise hand its files on
// to the tests after it, and to its own next repeat.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace larkspur::voice::testing {

class ModelCacheHome {
 public:
  ModelCacheHome() {
    if (const char* previous = std::getenv("XDG_CACHE_HOME")) saved_ = previous;
    setenv("XDG_CACHE_HOME", path().c_str(), 1);
  }
  ~ModelCacheHome() {
    if (saved_) {
      setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
  }
  ModelCacheHome(const ModelCacheHome&) = delete;
  ModelCacheHome& operator=(const ModelCacheHome&) = delete;

  // The cache folder $XDG_CACHE_HOME names; not made until the model cache makes it.
  std::filesystem::path path() const { return folder_.path() / "cache"; }
  // Where the model cache keeps its models by default.
  std::filesystem::path modelRoot() const { return path() / "LarkspurModels"; }

 private:
  TempFolder folder_;
  std::optional<std::string> saved_;
};

}  // namespace larkspur::voice::testing
