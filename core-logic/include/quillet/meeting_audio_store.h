#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Keeps a meeting's audio on disk, one headerless file of signed 16-bit little-endian
// mono samples at 16 kHz per stream ("me", "them", "room"), in a folder named by the
// meeting's lower-case UUID, and deletes a meeting 30 days after its last write.
// Every operation may be called from any thread.
class MeetingAudioStore {
 public:
  static constexpr int rate = 16000;
  static constexpr int keep_days = 30;

  using Clock = std::chrono::system_clock;
  using ReadBody = std::function<bool(const std::vector<float>&)>;

  // Touches no file: the root comes into being with the first meeting folder.
  explicit MeetingAudioStore(std::filesystem::path root);
  ~MeetingAudioStore();
  MeetingAudioStore(const MeetingAudioStore&) = delete;
  MeetingAudioStore& operator=(const MeetingAudioStore&) = delete;

  // The folder of kept meetings: "Meetings" in the application's data folder,
  // $XDG_DATA_HOME/Quillet (by default ~/.local/share/Quillet).
  static std::filesystem::path default_root();

  // A UUID in its standard 8-4-4-4-12 form, in lower case.
  static bool valid_meeting(std::string_view meeting);
  static bool valid_stream(std::string_view stream);

  const std::filesystem::path& root() const { return root_; }
  std::optional<std::string> current() const;

  void begin(std::string_view meeting);
  void end();
  void append(std::string_view stream, const float* samples, std::size_t count);
  void append(std::string_view stream, const std::vector<float>& samples) {
    append(stream, samples.data(), samples.size());
  }

  std::int64_t samples(std::string_view meeting, std::string_view stream) const;
  // Hands the kept samples from `from` on to `body`, at most `chunk` at a time, until
  // `body` returns false or the file ends; returns the number of samples handed over.
  std::int64_t read(std::string_view meeting, std::string_view stream, std::int64_t from,
                    std::int64_t chunk, const ReadBody& body) const;

  void discard(std::string_view meeting);
  std::vector<std::string> kept() const;
  // Deletes the meetings not written for keep_days; returns their identifiers.
  std::vector<std::string> sweep(Clock::time_point now);

  // Where diagnostic lines go; set once, before the store is shared.
  std::function<void(const std::string&)> log = [](const std::string&) {};

  // Called by sweep, with the store's lock held, after a meeting was found expired and
  // before its folder is deleted. For tests of concurrent use.
  void set_sweep_hook_for_testing(std::function<void(const std::string&)> hook) {
    sweep_hook_ = std::move(hook);
  }
  // Called by discard, with the store's lock held, before the meeting's folder is
  // deleted. For tests of concurrent use.
  void set_discard_hook_for_testing(std::function<void(const std::string&)> hook) {
    discard_hook_ = std::move(hook);
  }

 private:
  void close_files_locked();
  std::filesystem::path meeting_folder(std::string_view meeting) const;
  std::filesystem::path stream_file(std::string_view meeting, std::string_view stream) const;

  const std::filesystem::path root_;
  mutable std::mutex lock_;
  std::optional<std::string> meeting_;
  std::map<std::string, int, std::less<>> files_;
  bool failed_ = false;
  std::function<void(const std::string&)> sweep_hook_;
  std::function<void(const std::string&)> discard_hook_;
};

}  // namespace quillet
