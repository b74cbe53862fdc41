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

// Reads exactly `count` elements of `size` bytes or throws a worded std::runtime_error
// naming `what` ("file" when null). Returns `count`.
uint64_t fread_exact(void* buffer, uint64_t size, uint64_t count, std::FILE* file, const char* what);

}  // namespace larkspur
