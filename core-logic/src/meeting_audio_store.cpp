#include "quillet/meeting_audio_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quillet {
namespace fs = std::filesystem;

namespace {

// Largest chunk handed to a read body, so that 2 x chunk bytes never overflow and a
// careless caller cannot ask for an unbounded buffer (about a minute of audio).
constexpr std::int64_t kMaxChunk = std::int64_t{1} << 20;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::int16_t to_sample(float x) {
  if (!std::isfinite(x)) return 0;
  x = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int16_t>(x < 0 ? x * 32768.0f : x * 32767.0f);
}

float from_sample(std::int16_t v) {
  return v < 0 ? static_cast<float>(v) / 32768.0f : static_cast<float>(v) / 32767.0f;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

MeetingAudioStore::Clock::time_point modified(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return MeetingAudioStore::Clock::time_point(
      std::chrono::duration_cast<MeetingAudioStore::Clock::duration>(since));
}

// The newest content modification of the folder and of the entries directly inside it.
std::optional<MeetingAudioStore::Clock::time_point> newest_modification(const fs::path& folder) {
  std::optional<MeetingAudioStore::Clock::time_point> newest;
  auto consider = [&](const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    const auto when = modified(st);
    if (!newest || when > *newest) newest = when;
  };
  consider(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    consider(it->path());
  }
  return newest;
}

}  // namespace

MeetingAudioStore::MeetingAudioStore(fs::path root) : root_(std::move(root)) {}

MeetingAudioStore::~MeetingAudioStore() {
  std::lock_guard<std::mutex> guard(lock_);
  close_files_locked();
}

fs::path MeetingAudioStore::default_root() {
  fs::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = fs::path(home) / ".local" / "share";
  } else {
    data = fs::temp_directory_path();
  }
  return data / "Quillet" / "Meetings";
}

bool MeetingAudioStore::valid_meeting(std::string_view meeting) {
  if (meeting.size() != 36) return false;
  for (std::size_t i = 0; i < meeting.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? meeting[i] != '-' : !is_hex(meeting[i])) return false;
  }
  return true;
}

bool MeetingAudioStore::valid_stream(std::string_view stream) {
  return stream == "me" || stream == "them" || stream == "room";
}

fs::path MeetingAudioStore::meeting_folder(std::string_view meeting) const {
  return root_ / fs::path(std::string(meeting));
}

fs::path MeetingAudioStore::stream_file(std::string_view meeting, std::string_view stream) const {
  return meeting_folder(meeting) / (std::string(stream) + ".pcm");
}

void MeetingAudioStore::close_files_locked() {
  for (auto& [stream, fd] : files_) ::close(fd);
  files_.clear();
}

std::optional<std::string> MeetingAudioStore::current() const {
  std::lock_guard<std::mutex> guard(lock_);
  return meeting_;
}

void MeetingAudioStore::begin(std::string_view meeting) {
  if (!valid_meeting(meeting)) return;
  std::lock_guard<std::mutex> guard(lock_);
  close_files_locked();
  meeting_ = std::string(meeting);
  failed_ = false;
}

void MeetingAudioStore::end() {
  std::lock_guard<std::mutex> guard(lock_);
  close_files_locked();
  meeting_.reset();
}

void MeetingAudioStore::append(std::string_view stream, const float* samples, std::size_t count) {
  if (count == 0 || !valid_stream(stream)) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (!meeting_ || failed_) return;

  auto fail = [&](const std::string& why) {
    failed_ = true;
    log("Keeping the meeting's audio stopped: " + why);
  };

  auto found = files_.find(stream);
  int fd = -1;
  if (found != files_.end()) {
    fd = found->second;
  } else {
    std::error_code ec;
    fs::create_directories(meeting_folder(*meeting_), ec);
    if (ec) return fail(ec.message());
    const fs::path path = stream_file(*meeting_, stream);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    if (::lseek(fd, 0, SEEK_END) < 0) {
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    files_.emplace(std::string(stream), fd);
  }

  std::vector<unsigned char> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(to_sample(samples[i]));
    bytes[2 * i] = static_cast<unsigned char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  // A write that fails part way (a full disk) would leave half a sample at the end, and
  // every sample appended after the next begin would be read a byte out of step. The
  // file goes back to the size it had before this write.
  const off_t before = ::lseek(fd, 0, SEEK_END);
  if (!write_all(fd, bytes.data(), bytes.size())) {
    const int error = errno;
    if (before >= 0 && ::ftruncate(fd, before) != 0) {
      // Nothing more can be done: the store stops writing this meeting below.
    }
    fail(std::strerror(error));
  }
}

std::int64_t MeetingAudioStore::samples(std::string_view meeting, std::string_view stream) const {
  if (!valid_meeting(meeting) || !valid_stream(stream)) return 0;
  struct stat st;
  if (::stat(stream_file(meeting, stream).c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size) / 2;
}

std::int64_t MeetingAudioStore::read(std::string_view meeting, std::string_view stream,
                                     std::int64_t from, std::int64_t chunk,
                                     const ReadBody& body) const {
  if (!valid_meeting(meeting) || !valid_stream(stream)) return 0;
  const int fd = ::open(stream_file(meeting, stream).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;

  from = std::max<std::int64_t>(from, 0);
  if (from > std::numeric_limits<off_t>::max() / 2) {
    ::close(fd);
    return 0;  // past the end of any file
  }
  off_t offset = static_cast<off_t>(from * 2);
  const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(chunk, 1, kMaxChunk)) * 2;

  // A reader may catch a file in the middle of an append and see an odd number of bytes.
  // The odd byte stays at the front of the buffer and completes the next sample, so the
  // samples never slip by a byte.
  std::vector<unsigned char> buffer(wanted);
  std::size_t carried = 0;
  std::int64_t total = 0;
  std::vector<float> out;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data() + carried, wanted - carried, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      log(std::string("Reading the meeting's kept audio failed: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    offset += n;
    const std::size_t bytes = carried + static_cast<std::size_t>(n);
    const std::size_t count = bytes / 2;
    carried = bytes % 2;
    if (count == 0) continue;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
      out[i] = from_sample(static_cast<std::int16_t>(v));
    }
    if (carried) buffer[0] = buffer[2 * count];
    total += static_cast<std::int64_t>(count);
    if (!body(out)) break;
  }
  ::close(fd);
  return total;
}

void MeetingAudioStore::discard(std::string_view meeting) {
  if (!valid_meeting(meeting)) return;
  // The lock is held through the deletion: a begin and append of the same meeting from
  // another thread either lands before (and is discarded with it) or after (and starts
  // a fresh folder), never in a folder that is deleted under its open files.
  std::lock_guard<std::mutex> guard(lock_);
  if (meeting_ == meeting) {
    close_files_locked();
    meeting_.reset();
  }
  if (discard_hook_) discard_hook_(std::string(meeting));
  std::error_code ec;
  fs::remove_all(meeting_folder(meeting), ec);
}

std::vector<std::string> MeetingAudioStore::kept() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (valid_meeting(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MeetingAudioStore::sweep(Clock::time_point now) {
  const auto limit = now - std::chrono::seconds(std::int64_t{keep_days} * 86400);
  std::vector<std::string> swept;
  for (const std::string& meeting : kept()) {
    // The lock is held from the check to the deletion, so that a meeting cannot be begun
    // or written to in between and lose the audio written meanwhile.
    std::lock_guard<std::mutex> guard(lock_);
    if (meeting_ == meeting) continue;
    const fs::path folder = meeting_folder(meeting);
    const auto newest = newest_modification(folder);
    if (newest && *newest >= limit) continue;
    if (sweep_hook_) sweep_hook_(meeting);
    std::error_code ec;
    fs::remove_all(folder, ec);
    swept.push_back(meeting);
  }
  return swept;
}

}  // namespace quillet
