/*
 * Turns configuration text into numbers, checks them, and sizes a decoding context from them.
 * load_config reads the file and passes its text to load_config_from_string, which parses it,
 * stores the result in the model and then checks it. The stored values are therefore replaced even
 * when the check refuses them. LarkspurStreamingState::reset takes a configuration of its own and
 * clamps negative sizes itself, so it does not depend on that check.
 */
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/file_information.h"

namespace larkspur {

namespace {

// The first `"key":` anywhere in the text, then blanks, an optional minus and digits.
// Arithmetic wraps at 32 bits, as the format always has.
int32_t read_key(const std::string& text, const char* key) {
  // The quotes and colon are part of the search, so a key cannot match inside a longer one. They
  // also mean that a space before the colon hides the key, which then reads as 0.
  const std::string pattern = std::string("\"") + key + "\":";
  size_t at = text.find(pattern);
  if (at == std::string::npos) return 0;
  at += pattern.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && text[at] == '-') {
    negative = true;
    ++at;
  }
  // Unsigned arithmetic makes the wrap well defined: 4294967297 is 2^32 + 1 and ends as 1. Reading
  // stops at the first non-digit, so 64.9 gives 64 and a quoted number gives 0.
  uint32_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10u + static_cast<uint32_t>(text[at] - '0');
    ++at;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// Sizes beyond this are no real model's and would only serve to overflow buffer arithmetic.
constexpr int32_t kMaxDimension = 1 << 20;

}  // namespace

LarkspurStreamingConfig parse_streaming_config(const std::string& text) {
  LarkspurStreamingConfig c;
  c.encoder_dim = read_key(text, "encoder_dim");
  c.decoder_dim = read_key(text, "decoder_dim");
  c.depth = read_key(text, "depth");
  c.nheads = read_key(text, "nheads");
  c.head_dim = read_key(text, "head_dim");
  c.vocab_size = read_key(text, "vocab_size");
  c.bos_id = read_key(text, "bos_id");
  c.eos_id = read_key(text, "eos_id");
  c.frame_len = read_key(text, "frame_len");
  c.total_lookahead = read_key(text, "total_lookahead");
  c.d_model_frontend = read_key(text, "d_model_frontend");
  c.c1 = read_key(text, "c1");
  c.c2 = read_key(text, "c2");
  c.max_seq_len = read_key(text, "max_seq_len");
  // A missing key reads as 0, so this one test covers missing, zero and negative lengths.
  if (c.max_seq_len <= 0) c.max_seq_len = 448;
  return c;
}

std::string streaming_config_problem(const LarkspurStreamingConfig& c) {
  struct Rule {
    const char* key;
    int32_t value;
    int32_t minimum;
  };
  // Table order decides which key is reported when several are wrong. The last three may be 0, so
  // a configuration that omits them still passes.
  const Rule rules[] = {
      {"depth", c.depth, 1},           {"decoder_dim", c.decoder_dim, 1},
      {"vocab_size", c.vocab_size, 1}, {"encoder_dim", c.encoder_dim, 1},
      {"nheads", c.nheads, 1},         {"head_dim", c.head_dim, 1},
      {"d_model_frontend", c.d_model_frontend, 0}, {"c1", c.c1, 0},
      {"total_lookahead", c.total_lookahead, 0},
  };
  for (const Rule& rule : rules) {
    if (rule.value < rule.minimum || rule.value > kMaxDimension) {
      return std::string(rule.key) + " is " + std::to_string(rule.value) + ", outside " +
             std::to_string(rule.minimum) + " to " + std::to_string(kMaxDimension);
    }
  }
  // One layer's worth of a cache row must stay addressable.
  const uint64_t row = static_cast<uint64_t>(c.depth) * static_cast<uint64_t>(c.nheads) *
                       static_cast<uint64_t>(c.head_dim);
  // The rules above hold each factor between 1 and 2^20, so the product is at most 2^60 and cannot
  // overflow 64 bits. 1024 x 1024 x 2048 is exactly 2^31 and still passes.
  if (row > (uint64_t{1} << 31)) return "depth x nheads x head_dim is too large";
  return std::string();
}

void LarkspurStreamingState::reset(const LarkspurStreamingConfig& c) {
  sample_buffer.assign(79, 0.0f);
  sample_len = 0;
  // A negative width cast to size_t would become an enormous size, so it counts as 0. A width of
  // 16 gives 64 floats.
  conv1_buffer.assign(static_cast<size_t>(c.d_model_frontend > 0 ? c.d_model_frontend : 0) * 4, 0.0f);
  conv2_buffer.assign(static_cast<size_t>(c.c1 > 0 ? c.c1 : 0) * 4, 0.0f);
  frame_count = 0;
  features.clear();
  total_features = 0;
  encoder_frames_emitted = 0;
  pos_offset = 0;
  memory.clear();
  memory_len = 0;
  k_self.clear();
  v_self.clear();
  self_len = 0;
  k_cross.clear();
  v_cross.clear();
  cross_len = 0;
  cross_kv_valid = false;
}

int LarkspurStreamingModel::load_config(const char* path) {
  std::string text;
  if (path != nullptr) {
    try {
      const std::vector<uint8_t> bytes = read_model_file(path, kMaxConfigFileBytes, "config file");
      text.assign(bytes.begin(), bytes.end());
    } catch (const std::runtime_error& e) {
      // The reason is logged and the text stays empty, so a failed read goes on to the branch
      // below, as do a null path and an empty file.
      LARKSPUR_LOG("%s", e.what());
    }
  }
  if (text.empty()) {
    LARKSPUR_LOG("Failed to read config file: %s\n", path ? path : "(null)");
    return 1;
  }
  return load_config_from_string(text);
}

int LarkspurStreamingModel::load_config_from_string(const std::string& text) {
  config = parse_streaming_config(text);
  const std::string problem = streaming_config_problem(config);
  if (!problem.empty()) {
    // The detailed line appears only if these three values are positive. Otherwise the general
    // message below stands alone.
    if (config.depth > 0 && config.decoder_dim > 0 && config.vocab_size > 0) {
      LARKSPUR_LOG("Invalid streaming config: %s", problem.c_str());
    }
    LARKSPUR_LOG("Failed to parse streaming config JSON\n");
    return 1;
  }
  return 0;
}

}  // namespace larkspur
