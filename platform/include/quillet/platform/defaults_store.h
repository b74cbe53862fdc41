// The user's settings: typed values by key, kept in one JSON file and in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/platform/status.h"

namespace quillet::platform {

using Date = std::chrono::system_clock::time_point;

// One stored value. The five kinds stay apart: an Int is never read as a Double or a Bool,
// so a value of another kind under a key reads as absent.
using DefaultsValue = std::variant<bool, int64_t, double, std::string, Date>;

// Holds the values in memory and writes every change through to the file at once
// (temporary file in the same folder, fsync, rename, so the file on disk is always whole).
// Registered defaults live in memory only and answer for keys without a stored value of
// the asked kind. Reads never touch the disk; every method is safe from any thread.
//
// The file is a JSON object of key to value: true/false, an integer, a number with a
// fraction or exponent, a text, or {"date": "2024-05-01T12:00:00.000000000Z"} (UTC).
class DefaultsStore {
 public:
  using Logger = std::function<void(std::string_view line)>;

  // Reads `file`; a missing file is an empty store. A value of no known kind (null, a list,
  // another object, an integer out of range, a date that does not read: what a later version
  // may write) is left out, and `log` gets one line naming it; every other value reads. The
  // left-out values are kept and written back with the file, so that a later version finds
  // them again; writing or removing such a key replaces it. A file that cannot be read as
  // settings at all (not JSON, not a JSON object, empty, truncated, too large) is renamed to
  // `file` + ".corrupt", `log` gets one line and the store starts empty; the next write makes
  // a good file. `log` also hears of failed writes. An empty `file` keeps the values in
  // memory only (every write then fails).
  explicit DefaultsStore(std::filesystem::path file, Logger log = {});
  ~DefaultsStore();
  DefaultsStore(const DefaultsStore&) = delete;
  DefaultsStore& operator=(const DefaultsStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Adds (or replaces) registered defaults. They are never written to the file.
  void registerDefaults(const std::map<std::string, DefaultsValue>& defaults);

  // The stored value of that kind, else the registered default of that kind, else none.
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<int64_t> intValue(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  std::optional<Date> dateValue(std::string_view key) const;

  // The stored value of any kind (registered defaults not included).
  std::optional<DefaultsValue> storedValue(std::string_view key) const;

  // Stores or removes (none) each value, then writes the file once. The memory keeps the
  // change even when the write fails (the error says why, the old file stays whole); the
  // next successful write brings the file up to date. Observers of each changed key are
  // told afterwards, on the calling thread.
  Status update(const std::map<std::string, std::optional<DefaultsValue>>& changes);
  Status set(const std::string& key, DefaultsValue value) { return update({{key, std::move(value)}}); }
  Status remove(const std::string& key) { return update({{key, std::nullopt}}); }

  struct ObserverEntry;
  // Key to JSON text of the values of no known kind that the file held.
  using UnreadMap = std::map<std::string, std::string, std::less<>>;

  // Keeps a change observer registered while it lives.
  class Observation {
   public:
    Observation() = default;
    explicit Observation(std::shared_ptr<ObserverEntry> entry) : entry_(std::move(entry)) {}
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&& other) noexcept;
    ~Observation() { cancel(); }

    // Once this returns the callback does not start again; a call running on another
    // thread is waited for (a callback may cancel its own observation).
    void cancel();

   private:
    std::shared_ptr<ObserverEntry> entry_;
  };

  // Calls `onChange(key)` after each write or removal of `key` by update().
  [[nodiscard]] Observation observe(std::string key, std::function<void(std::string_view key)> onChange);

 private:
  template <typename T>
  std::optional<T> typed(std::string_view key) const;
  void load();
  Status persist(const std::string& text);
  void notify(const std::string& key);

  const std::filesystem::path file_;
  const Logger log_;

  mutable std::shared_mutex mu_;  // guards values_, defaults_ and unread_
  std::map<std::string, DefaultsValue, std::less<>> values_;
  std::map<std::string, DefaultsValue, std::less<>> defaults_;
  UnreadMap unread_;  // written back as they were read until a change replaces them

  std::mutex writeMu_;  // one write of the file at a time, in the order of the changes

  std::mutex observersMu_;
  std::multimap<std::string, std::shared_ptr<ObserverEntry>, std::less<>> observers_;
};

}  // namespace quillet::platform
