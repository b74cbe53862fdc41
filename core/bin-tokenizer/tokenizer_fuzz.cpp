// libFuzzer target for the tokenizer's vocabulary readers (from memory and from a file): any
// bytes either load or are refused with an exception; a loaded vocabulary then encodes and
// decodes without faults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bin-tokenizer/bin_tokenizer.h"

namespace {

using larkspur::BinTokenizer;
using larkspur::BinTokenizerEncoding;

constexpr const char* kMarker = "\xE2\x96\x81";

void exercise(const BinTokenizer& tokenizer, const uint8_t* data, size_t size) {
  // The input itself, as text, and a fixed sentence.
  const std::string texts[] = {std::string(reinterpret_cast<const char*>(data), size > 256 ? 256 : size),
                               " hello world, caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x96"};
  for (const std::string& text : texts) {
    try {
      const std::vector<int32_t> ids = tokenizer.text_to_tokens<int32_t>(text);
      tokenizer.tokens_to_text(ids, true);
    } catch (const std::exception&) {
    }
  }
  std::vector<int64_t> all;
  for (size_t id = 0; id < tokenizer.tokens.size() && id < 512; ++id) {
    if (!tokenizer.tokens[id].empty()) all.push_back(static_cast<int64_t>(id));
  }
  tokenizer.tokens_to_text(all, true);
  tokenizer.tokens_to_text(all, false);
}

// The input as a file, in memory: a path that the file reader opens afresh each time.
std::string input_file_path(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("tokenizer.bin", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) return {};
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (wrote <= 0) return {};
    done += static_cast<size_t>(wrote);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (BinTokenizerEncoding encoding : {BinTokenizerEncoding::BytePair, BinTokenizerEncoding::LongestMatch}) {
    try {
      const BinTokenizer tokenizer(data, size, kMarker, encoding);
      exercise(tokenizer, data, size);
    } catch (const std::exception&) {
    }
  }
  const std::string path = input_file_path(data, size);
  if (!path.empty()) {
    try {
      const BinTokenizer tokenizer(path.c_str(), kMarker, BinTokenizerEncoding::BytePair);
      exercise(tokenizer, data, size);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
