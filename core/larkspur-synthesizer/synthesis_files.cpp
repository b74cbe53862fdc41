/*
 * Resolves the name of a set file to its bytes, trying three sources in a fixed order. A buffer
 * registered under the exact name comes first, then a path registered under the same last
 * component, then the root folder joined with the name. Buffers are held as bare pointers, so the
 * caller's memory must stay valid until the last read.
 */
#include "larkspur-synthesizer/synthesis_files.h"

#include <stdexcept>

#include "larkspur-utils/file_information.h"
#include "larkspur-utils/string_utils.h"

namespace larkspur {
namespace {

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SynthesisFiles::add_memory(const std::string& name, const uint8_t* data, uint64_t size) {
  memory_[name] = Buffer{data, size};
}

void SynthesisFiles::add_path(const std::string& path) { paths_[file_name(path)] = path; }

std::vector<uint8_t> SynthesisFiles::read(const std::string& name, uint64_t max_bytes) const {
  if (const auto it = memory_.find(name); it != memory_.end()) {
    if (it->second.size > max_bytes) throw std::runtime_error("the synthesis file " + name + " is too large");
    if (it->second.size == 0) return {};
    return std::vector<uint8_t>(it->second.data, it->second.data + it->second.size);
  }
  std::string path;
  // A path given as "/x/g2p.ort" answers a request for "g2p/en/g2p.ort", since both are cut to
  // "g2p.ort".
  if (const auto it = paths_.find(file_name(name)); it != paths_.end()) {
    path = it->second;
  } else if (!root_.empty()) {
    path = append_path_component(root_, name);
  } else {
    throw std::runtime_error("missing synthesis file " + name + ": no folder was given (option g2p_root)");
  }
  return read_model_file(path, max_bytes, "missing or unreadable synthesis file");
}

}  // namespace larkspur
