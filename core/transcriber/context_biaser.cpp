/*
 * Raises the logits of tokens that would start or continue one of the stored token sequences. The
 * sequences form a trie in `nodes`, linked by index, with the root at 0, and `active_states` holds
 * the nodes matched so far. For each decoding step, `apply` adjusts the logits and `advance` then
 * takes the chosen token. `reset` forgets partial matches but keeps the sequences.
 */
#include "transcriber/context_biaser.h"

#include <algorithm>
#include <cmath>

#include "larkspur-utils/string_utils.h"

namespace larkspur {

namespace {

const char kWordStart[] = "\xE2\x96\x81";

}  // namespace

ContextBiaser::ContextBiaser() : nodes(1), active_states{0} {}

// Shares common prefixes: adding {5, 7} and then {5, 9} gives four nodes, the root included.
void ContextBiaser::add_token_sequence(const std::vector<int>& tokens) {
  if (tokens.empty()) return;
  int32_t current = 0;
  for (int token : tokens) {
    auto found = nodes[current].children.find(token);
    if (found != nodes[current].children.end()) {
      current = found->second;
      continue;
    }
    const int32_t child = static_cast<int32_t>(nodes.size());
    const int32_t depth = nodes[current].depth + 1;
    // This may reallocate `nodes`, so the parent is looked up by index again afterwards and no
    // reference is held across it.
    nodes.emplace_back();
    nodes.back().depth = depth;
    nodes[current].children.emplace(token, child);
    if (depth > max_depth) max_depth = depth;
    current = child;
  }
  ++sequence_count;
}

std::vector<std::string> ContextBiaser::variants_for_term(const std::string& term) {
  const std::string trimmed = trim(term, " \t");
  if (trimmed.empty()) return {};
  if (starts_with(trimmed, kWordStart)) return {trimmed};
  // Both forms are kept because a term can tokenize differently after a space: "foo" gives "foo"
  // and " foo".
  return {trimmed, " " + trimmed};
}

void ContextBiaser::clear() {
  nodes.assign(1, Node());
  sequence_count = 0;
  max_depth = 0;
  depth_boosts.clear();
  active_states.assign(1, 0);
}

void ContextBiaser::reset() { active_states.assign(1, 0); }

void ContextBiaser::apply(float* logits, int vocab_size) {
  if (logits == nullptr || sequence_count == 0) return;
  // Entries are read at depth + 1, even for the deepest node, so the last index needed is
  // `max_depth` + 1.
  const size_t table_size = static_cast<size_t>(max_depth) + 2;
  if (depth_boosts.size() != table_size || depth_boosts_basis != boost) {
    depth_boosts.assign(table_size, 0.0f);
    for (size_t i = 1; i < table_size; ++i) {
      // Deeper matches earn more: entry 1 is `boost`, entry 2 about 1.69 times it. Entry 0 is
      // skipped, as log(0) is infinite.
      depth_boosts[i] = (1.0f + std::log(static_cast<float>(i))) * boost;
    }
    depth_boosts_basis = boost;
  }
  pairs.clear();
  if (token_stamp.size() < static_cast<size_t>(vocab_size)) {
    token_stamp.assign(static_cast<size_t>(vocab_size), 0);
    token_slot.assign(static_cast<size_t>(vocab_size), 0);
    stamp = 0;
  }
  // A new stamp invalidates old marks without clearing the table; on wrap to 0 the marks are wiped
  // so that none matches by accident.
  if (++stamp == 0) {
    std::fill(token_stamp.begin(), token_stamp.end(), 0);
    stamp = 1;
  }
  for (int32_t state : active_states) {
    const Node& node = nodes[state];
    const float b = depth_boosts[static_cast<size_t>(node.depth) + 1];
    for (const auto& [token, child] : node.children) {
      (void)child;
      if (token < 0 || token >= vocab_size) continue;
      if (token_stamp[token] == stamp) {
        float& gathered = pairs[token_slot[token]].second;
        // A token reachable from several states gets the largest boost, not the sum.
        if (b > gathered) gathered = b;
        continue;
      }
      token_stamp[token] = stamp;
      token_slot[token] = static_cast<int32_t>(pairs.size());
      pairs.emplace_back(token, b);
    }
  }
  for (const auto& [token, b] : pairs) logits[token] += b;
}

void ContextBiaser::advance(int token) {
  if (sequence_count == 0) return;
  next_states.clear();
  // The root stays active so that a sequence can begin at any token.
  next_states.push_back(0);
  for (int32_t state : active_states) {
    const auto& children = nodes[state].children;
    auto found = children.find(token);
    if (found == children.end()) continue;
    // A child has a greater depth than its parent, so it is never the root and, since each
    // active state sits at its own depth, never a duplicate.
    next_states.push_back(found->second);
  }
  active_states.swap(next_states);
}

}  // namespace larkspur
