// Tokenizer throughput on 1 MB of English-like text with a word-level byte-pair vocabulary.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bin-tokenizer/bin_tokenizer.h"

namespace {

using larkspur::BinTokenizer;
using larkspur::BinTokenizerEncoding;

// Three bytes in UTF-8, which is where the 3 in vocabulary_bytes comes from.
constexpr const char* kMarker = "\xE2\x96\x81";

const char* const kWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on", "are", "with",
    "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word", "but",
    "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up", "use", "your", "how",
    "said", "an", "each", "she", "which", "do", "their", "time", "if", "will", "way", "about", "many", "then",
    "them", "write", "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two",
    "has", "look", "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most", "people",
    "my", "over", "know", "water", "than", "call", "first", "who", "may", "down", "side", "been", "now",
    "find", "meeting", "agenda", "project", "budget", "quarter", "customer", "release", "schedule", "review",
    "decision", "action", "team", "design", "notes", "question", "answer", "follow", "next", "week",
};

// One token per byte, then every "▁"-prefixed prefix of every word, so that words merge
// left to right into a single token.
std::string vocabulary_bytes() {
  // These take ids 0 to 2, so the byte tokens run from 3 to 258 and the merged tokens start at
  // 259.
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  // All 256 bytes must stand in a row and in order; otherwise build_merge_index finds no fallback
  // block and the tokenizer switches to longest-match encoding.
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (const char* word : kWords) {
    const std::string marked = std::string(kMarker) + word;
    // Starts at the marker plus one letter, the first pair that can merge. For "the" this adds
    // "▁t", "▁th" and "▁the" as 259, 260 and 261, and each merge makes the next one possible.
    // Prefixes shared with later words are added again under higher ids.
    for (size_t n = 3 + 1; n <= marked.size(); ++n) tokens.push_back(marked.substr(0, n));
  }
  std::string bytes;
  for (const std::string& t : tokens) {
    // One length byte is enough only below 128; read_tokens expects a second byte from there on.
    // The longest entry here has 11 bytes, the marker and eight letters.
    bytes += static_cast<char>(t.size());
    bytes += t;
  }
  return bytes;
}

std::string english_text(size_t bytes) {
  // The fixed seed gives the same text on every run, so results can be compared.
  std::mt19937 random(7);
  std::string text;
  while (text.size() < bytes) {
    text += kWords[random() % std::size(kWords)];
    const unsigned r = random() % 20;
    text += r == 0 ? ". " : r == 1 ? ", " : " ";
  }
  // The loop can overshoot, so the last word may be cut short. The text is plain ASCII, so no
  // character is split.
  text.resize(bytes);
  return text;
}

const BinTokenizer& tokenizer() {
  // Must come before t, whose constructor reads these bytes. Both are built on the first call and
  // then shared by the benchmarks.
  static const std::string bytes = vocabulary_bytes();
  static const BinTokenizer t(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kMarker,
                              BinTokenizerEncoding::BytePair);
  return t;
}

void BM_EncodeOneMegabyte(benchmark::State& state) {
  const std::string text = english_text(1 << 20);
  size_t tokens = 0;
  for (auto _ : state) {
    const std::vector<int32_t> ids = tokenizer().text_to_tokens<int32_t>(text);
    tokens += ids.size();
    // Keeps the compiler from dropping the encoding as unused work.
    benchmark::DoNotOptimize(ids.data());
  }
  // tokens sums over all iterations, and kIsRate divides that sum by the elapsed time.
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_DecodeOneMegabyte(benchmark::State& state) {
  // Encoded once, outside the loop, so that only decoding is timed.
  const std::vector<int64_t> ids = tokenizer().text_to_tokens<int64_t>(english_text(1 << 20));
  size_t tokens = 0;
  for (auto _ : state) {
    const std::string text = tokenizer().tokens_to_text(ids, true);
    tokens += ids.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace
