// Errors of the speech model store and the speech library, with the texts the page shows.
#pragma once

#include <stdexcept>
#include <string>

namespace quillet {

// A failed model download, an unusable base address, or a download this build refuses.
class StoreError : public std::runtime_error {
 public:
  enum class Kind { kHttp, kMismatch, kBadBase, kNotDownloadable };

  static StoreError http(int status) {
    return StoreError(Kind::kHttp, "The speech model download failed (HTTP " + std::to_string(status) + ").");
  }
  static StoreError mismatch(const std::string& name) {
    return StoreError(Kind::kMismatch, "A downloaded speech model file (" + name + ") didn't match its checksum.");
  }
  static StoreError badBase() { return StoreError(Kind::kBadBase, "The speech models' address isn't valid."); }
  // A model whose missing files this build could not verify (it was given no digests for
  // them), so it fetches nothing. `model` is its label, as the user knows it; may be empty.
  static StoreError notDownloadable(const std::string& model) {
    return StoreError(Kind::kNotDownloadable, "This build of Quillet can't download " +
                                                  (model.empty() ? "that speech model." : "the " + model + " speech model."));
  }

  Kind kind() const { return kind_; }

 private:
  StoreError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// Refusals of the speech library (and of the store, for ids it does not know).
class LibraryError : public std::runtime_error {
 public:
  enum class Kind { kUnknownModel, kUnavailable, kBuiltIn, kBusy };

  static LibraryError unknownModel() {
    return LibraryError(Kind::kUnknownModel, "Quillet doesn't offer that speech model here.");
  }
  static LibraryError unavailable() {
    return LibraryError(Kind::kUnavailable, "That speech model doesn't run on this device.");
  }
  static LibraryError builtIn() { return LibraryError(Kind::kBuiltIn, "That speech model is built into the app."); }
  static LibraryError busy() { return LibraryError(Kind::kBusy, "A meeting is using that speech model."); }

  Kind kind() const { return kind_; }

 private:
  LibraryError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// A download stopped by its caller.
class DownloadCancelled : public std::runtime_error {
 public:
  DownloadCancelled() : std::runtime_error("The speech model download was cancelled.") {}
};

}  // namespace quillet
