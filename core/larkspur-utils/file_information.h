// Model-file records: the bytes of one model file, from caller memory or from disk, and a
// map of them by file name so that a whole model set can be handed over in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

struct FileInformation {
  std::string path;                       // read when no memory is given; may be empty
  const uint8_t* memory_data = nullptr;   // caller memory, or file_data after a load
  uint64_t memory_size = 0;
  std::vector<uint8_t> file_data;         // owned bytes read from `path`

  FileInformation() = default;
  explicit FileInformation(std::string file_path) : path(std::move(file_path)) {}
  FileInformation(std::string file_path, const uint8_t* data, uint64_t size)
      : path(std::move(file_path)), memory_data(data), memory_size(size) {}
  FileInformation(const FileInformation& other);
  FileInformation& operator=(const FileInformation& other);
  FileInformation(FileInformation&& other) noexcept;
  FileInformation& operator=(FileInformation&& other) noexcept;
  ~FileInformation() = default;

  // Hands out the file's bytes, reading the file on first use. Throws std::runtime_error.
  void load(const uint8_t** data, uint64_t* size);
  // Drops bytes read from disk; a view of caller memory stays.
  void free();
};

// Model files by name, ordered byte-wise.
class FileInformationMap : public std::map<std::string, FileInformation, std::less<>> {
 public:
  // Replaces the entry for `key` by a view of caller memory; `path` defaults to the key.
  void set_memory(std::string_view key, const uint8_t* data, uint64_t size, std::string path = {});
  // Loads the entry for `key`; a missing key throws.
  void load(std::string_view key, const uint8_t** data, uint64_t* size);
};

// Model files on disk are read only when they are regular files of bounded size: a link to
// an endless device would be read until memory ran out, and opening a FIFO would block.
inline constexpr uint64_t kMaxModelFileBytes = uint64_t{16} << 30;     // weights, mapped or read
inline constexpr uint64_t kMaxTokenizerFileBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxConfigFileBytes = uint64_t{1} << 20;

// Opens `path` for reading without blocking. Returns the descriptor (the caller closes it)
// and sets `size`; returns -1 with `problem` set when the path cannot be opened, is not a
// regular file or holds more than `max_size` bytes.
int open_model_file(const std::string& path, uint64_t max_size, uint64_t* size, std::string* problem);

// The bytes of the model file at `path`, opened as open_model_file does. Throws
// std::runtime_error with "{what} {path}: {problem}".
std::vector<uint8_t> read_model_file(const std::string& path, uint64_t max_size, const char* what);

// Whether `path` names an ORT-format model file: its own extension is ".ort", whatever the
// folders above it are called.
bool is_ort_file(const char* path);

// Reads exactly `count` elements of `size` bytes or throws a worded std::runtime_error
// naming `what` ("file" when null). Returns `count`.
uint64_t fread_exact(void* buffer, uint64_t size, uint64_t count, std::FILE* file, const char* what);

}  // namespace larkspur
