// Key-term biasing: key terms as token sequences in a prefix tree; at every decoding step the
// logits of tokens that would start a key term, or continue one the decoder has partly
// produced, are raised, more the deeper the partial match.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspur {

class ContextBiaser {
 public:
  struct Node {
    std::unordered_map<int32_t, int32_t> children;
    int32_t depth = 0;
  };

  ContextBiaser();

  void add_token_sequence(const std::vector<int>& tokens);
  static std::vector<std::string> variants_for_term(const std::string& term);
  void clear();
  void reset();
  void apply(float* logits, int vocab_size);
  void advance(int token);

  float boost = 2.0f;

  uint64_t get_sequence_count() const { return sequence_count; }
  int32_t get_max_depth() const { return max_depth; }
  const std::vector<int32_t>& get_active_states() const { return active_states; }
  size_t node_count() const { return nodes.size(); }

 private:
  std::vector<Node> nodes;
  std::vector<int32_t> active_states;
  int32_t max_depth = 0;
  uint64_t sequence_count = 0;
  std::vector<float> depth_boosts;
  float depth_boosts_basis = 0.0f;
  std::vector<int32_t> next_states;
  std::vector<std::pair<int32_t, float>> pairs;
  // Per vocabulary entry: the apply() call that last gathered it and where, so a token
  // reachable from several partial matches is found in constant time.
  std::vector<uint32_t> token_stamp;
  std::vector<int32_t> token_slot;
  uint32_t stamp = 0;
};

}  // namespace larkspur
