/*
 * Turns model files on disk into bytes in memory and hands out views of them. A FileInformation
 * either borrows a caller's buffer or owns bytes it read itself; a non-empty file_data marks the
 * owned case, and memory_data must then point into that record's own file_data. Copying, moving
 * and free() keep that rule. A map load finds the record by key and calls its load, which goes to
 * disk through read_model_file and open_model_file only when no bytes are at hand.
 */
#include "larkspur-utils/file_information.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"

namespace larkspur {

// On success the caller owns the returned descriptor and must close it, and *size is set. On
// failure the result is -1, *problem holds the reason and *size is left alone. A file of exactly
// max_size bytes is accepted.
int open_model_file(const std::string& path, uint64_t max_size, uint64_t* size, std::string* problem) {
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer; it is then
  // refused as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *problem = std::strerror(errno);
    return -1;
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    *problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *problem = "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > max_size) {
    *problem = "larger than " + std::to_string(max_size) + " bytes";
  } else {
    *size = static_cast<uint64_t>(info.st_size);
    return fd;
  }
  ::close(fd);
  return -1;
}

std::vector<uint8_t> read_model_file(const std::string& path, uint64_t max_size, const char* what) {
  uint64_t size = 0;
  std::string problem;
  const int fd = open_model_file(path, max_size, &size, &problem);
  if (fd < 0) throw std::runtime_error(std::string(what) + " " + path + ": " + problem);
  std::vector<uint8_t> bytes;
  // The descriptor is a plain int that nothing closes on unwinding, so a failed allocation has to
  // close it before passing on.
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The file may shrink while it is read, never grow past its size as read.
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal has moved no data and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size seen at opening, so a shrunken file is an error,
    // not a short result. A file of size zero skips the loop and gives an empty vector.
    if (n <= 0) {
      problem = n < 0 ? std::strerror(errno) : "shorter than its size";
      ::close(fd);
      throw std::runtime_error(std::string(what) + " " + path + ": " + problem);
    }
    // One read may return less than asked for, so the loop continues from where it stopped.
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return bytes;
}

bool is_ort_file(const char* path) {
  if (path == nullptr) return false;
  const char* name = source_base_name(path);
  const size_t length = std::strlen(name);
  // The name needs something before the suffix: "a.ort" passes, ".ort" alone does not. Case
  // matters.
  return length > 4 && std::strcmp(name + length - 4, ".ort") == 0;
}

// Owned bytes are duplicated, so the view has to be pointed at the new copy; left as it was, it
// would dangle once the other record freed its bytes. A borrowed buffer is shared, not duplicated.
FileInformation::FileInformation(const FileInformation& other)
    : path(other.path), memory_data(other.memory_data), memory_size(other.memory_size),
      file_data(other.file_data) {
  if (!file_data.empty()) {
    memory_data = file_data.data();
    memory_size = file_data.size();
  }
}

FileInformation& FileInformation::operator=(const FileInformation& other) {
  if (this == &other) return *this;
  path = other.path;
  file_data = other.file_data;
  if (file_data.empty()) {
    memory_data = other.memory_data;
    memory_size = other.memory_size;
  } else {
    memory_data = file_data.data();
    memory_size = file_data.size();
  }
  return *this;
}

// Moving a vector keeps its buffer at the same address, so the view copied from the other record
// still fits. A borrowed view stays usable in both records.
FileInformation::FileInformation(FileInformation&& other) noexcept
    : path(std::move(other.path)), memory_data(other.memory_data), memory_size(other.memory_size),
      file_data(std::move(other.file_data)) {
  // The moved-from record must not keep a view of bytes it no longer owns.
  if (!file_data.empty()) {
    other.memory_data = nullptr;
    other.memory_size = 0;
  }
  other.file_data.clear();
}

FileInformation& FileInformation::operator=(FileInformation&& other) noexcept {
  if (this == &other) return *this;
  // Has to be noted before the move below, which empties the other record's file_data.
  const bool owned = !other.file_data.empty();
  path = std::move(other.path);
  memory_data = other.memory_data;
  memory_size = other.memory_size;
  file_data = std::move(other.file_data);
  other.file_data.clear();
  if (owned) {
    other.memory_data = nullptr;
    other.memory_size = 0;
  }
  return *this;
}

// Hands out a view, not a copy: bytes read from disk stay valid until free(), assignment to the
// record or its destruction. Repeated calls return the same bytes without reading again, except
// for an empty file, which is read each time.
void FileInformation::load(const uint8_t** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) {
    throw std::runtime_error("FileInformation::load: null output pointer");
  }
  // A caller's buffer takes precedence over the path, which is then not opened.
  if (memory_data != nullptr && memory_size != 0 && file_data.empty()) {
    *data = memory_data;
    *size = memory_size;
    return;
  }
  if (!file_data.empty()) {
    *data = file_data.data();
    *size = file_data.size();
    return;
  }
  if (path.empty()) throw std::runtime_error("FileInformation::load: empty path and no memory buffer");

  try {
    // Only running out of memory is reworded below; other read errors already name the path and
    // pass through unchanged.
    file_data = read_model_file(path, kMaxModelFileBytes, "FileInformation::load: cannot read");
  } catch (const std::bad_alloc&) {
    file_data.clear();
    throw std::runtime_error("FileInformation::load: failed reading " + path);
  }
  // An empty file hands out zero bytes at a null address and keeps nothing.
  memory_data = file_data.empty() ? nullptr : file_data.data();
  memory_size = file_data.size();
  *data = memory_data;
  *size = memory_size;
}

// Drops only bytes the record read itself; a borrowed view is kept. The path remains, so a later
// load reads the file again.
void FileInformation::free() {
  if (file_data.empty()) return;
  file_data.clear();
  // clear() alone keeps the capacity, so the memory would stay reserved.
  file_data.shrink_to_fit();
  memory_data = nullptr;
  memory_size = 0;
}

// The buffer is borrowed, so it must outlive its use through the map. Without a path the key
// serves as one. Replacing an existing record releases bytes it had loaded, and views handed out
// earlier go with them.
void FileInformationMap::set_memory(std::string_view key, const uint8_t* data, uint64_t size, std::string path) {
  FileInformation record(path.empty() ? std::string(key) : std::move(path), data, size);
  auto it = find(key);
  if (it != end()) {
    it->second = std::move(record);
  } else {
    emplace(std::string(key), std::move(record));
  }
}

void FileInformationMap::load(std::string_view key, const uint8_t** data, uint64_t* size) {
  auto it = find(key);
  if (it == end()) {
    throw std::runtime_error("FileInformationMap::load: missing key '" + std::string(key) + "'");
  }
  it->second.load(data, size);
}

// Returns count or throws; a partial read is never reported as a result. With 38 bytes left,
// asking for 10 elements of 4 gets 9 whole ones and throws.
uint64_t fread_exact(void* buffer, uint64_t size, uint64_t count, std::FILE* file, const char* what) {
  // fread returns 0 when either is zero, which for a zero size would look like a short read.
  if (size == 0 || count == 0) return count;
  const size_t got = std::fread(buffer, static_cast<size_t>(size), static_cast<size_t>(count), file);
  if (got == count) return count;
  std::string message = "Failed to read " + std::string(what ? what : "file") + ": expected " +
                        std::to_string(count) + " element(s) of size " + std::to_string(size) +
                        " but read only " + std::to_string(got);
  if (std::feof(file)) {
    message += " (unexpected end of file)";
  } else if (std::ferror(file)) {
    message += " (I/O error)";
  }
  LARKSPUR_LOG("%s", message.c_str());
  throw std::runtime_error(std::string(source_base_name(__FILE__)) + ":" + std::to_string(__LINE__) +
                           ":fread_exact - " + message);
}

}  // namespace larkspur
