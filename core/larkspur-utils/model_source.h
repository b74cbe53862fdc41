// Where the diarizer (and anything else built from model files) finds one model: the bytes
// in memory when `data` is set and `size` is not 0, else the file at `path`.
#pragma once

#include <cstdint>
#include <string>

namespace larkspur {

struct ModelSource {
  std::string path;
  const uint8_t* data = nullptr;  // caller-owned
  uint64_t size = 0;

  bool has_memory() const { return data != nullptr && size != 0; }
  bool empty() const { return !has_memory() && path.empty(); }
};

}  // namespace larkspur
