// Where a synthesizer's files come from: the set's folder (option "g2p_root"), files given
// by path, or buffers handed over in memory by name, which take the folder's place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace larkspur {

class SynthesisFiles {
 public:
  explicit SynthesisFiles(std::string root) : root_(std::move(root)) {}

  // A buffer for `name`, copied when read.
  void add_memory(const std::string& name, const uint8_t* data, uint64_t size);
  // A file on disk that stands for every set file with the same file name.
  void add_path(const std::string& path);

  bool in_memory(const std::string& name) const { return memory_.count(name) != 0; }
  // The size of the in-memory file `name`; 0 when there is none.
  uint64_t memory_size(const std::string& name) const {
    const auto it = memory_.find(name);
    return it == memory_.end() ? 0 : it->second.size;
  }
  // The bytes of `name` (a path inside the set, such as "voices/x.bin"), at most
  // `max_bytes`. Throws std::runtime_error naming the file when it is missing or unreadable.
  std::vector<uint8_t> read(const std::string& name, uint64_t max_bytes) const;

 private:
  struct Buffer {
    const uint8_t* data;
    uint64_t size;
  };
  std::string root_;
  std::map<std::string, Buffer> memory_;
  std::map<std::string, std::string> paths_;  // file name -> path
};

}  // namespace larkspur
