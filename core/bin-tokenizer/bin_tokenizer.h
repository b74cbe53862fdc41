// SCRATCH stand-in until the real tokenizer lands; never committed.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
namespace larkspur {
enum class BinTokenizerEncoding { LongestMatch = 0, BytePair = 1 };
class BinTokenizer {
 public:
  BinTokenizer(const char* path, const char* space_marker, BinTokenizerEncoding encoding);
  BinTokenizer(const uint8_t* data, uint64_t size, const char* space_marker, BinTokenizerEncoding encoding);
  template <typename T> std::vector<T> text_to_tokens(const std::string& text) const;
  template <typename T> std::string tokens_to_text(const std::vector<T>& ids, bool skip_special) const;
  std::vector<std::string> tokens;
  const char* space_marker;
  int32_t byte_fallback_start = -1;
  std::unordered_map<std::string, int32_t> merge_index;
 private:
  void parse(const std::string& bytes);
};
}
