#include "larkspur-utils/file_information.h"

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"

namespace larkspur {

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

void FileInformation::load(const uint8_t** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) {
    throw std::runtime_error("FileInformation::load: null output pointer");
  }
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

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("FileInformation::load: cannot open " + path);
  // Only regular files have a size worth trusting; a folder would "open" and then fail oddly.
  struct stat info{};
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("FileInformation::load: cannot size " + path);
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) throw std::runtime_error("FileInformation::load: cannot size " + path);
  const long end = std::ftell(file.get());
  if (end < 0) throw std::runtime_error("FileInformation::load: cannot size " + path);
  std::rewind(file.get());

  try {
    file_data.assign(static_cast<size_t>(end), 0);
  } catch (const std::bad_alloc&) {
    file_data.clear();
    throw std::runtime_error("FileInformation::load: failed reading " + path);
  }
  if (end != 0) {
    const size_t got = std::fread(file_data.data(), 1, file_data.size(), file.get());
    if (got != file_data.size() || std::ferror(file.get())) {
      file_data.clear();
      file_data.shrink_to_fit();
      throw std::runtime_error("FileInformation::load: failed reading " + path);
    }
  }
  // An empty file hands out zero bytes at a null address and keeps nothing.
  memory_data = file_data.empty() ? nullptr : file_data.data();
  memory_size = file_data.size();
  *data = memory_data;
  *size = memory_size;
}

void FileInformation::free() {
  if (file_data.empty()) return;
  file_data.clear();
  file_data.shrink_to_fit();
  memory_data = nullptr;
  memory_size = 0;
}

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

uint64_t fread_exact(void* buffer, uint64_t size, uint64_t count, std::FILE* file, const char* what) {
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
