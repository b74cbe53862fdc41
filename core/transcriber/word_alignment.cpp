/*
 * Turns the attention recorded during a decode into start and end times for words.
 * align_decoded_words checks the model's record, reorders it and passes it to align_words, which
 * normalises and smooths each row, averages the heads into a cost table and lets dtw find the
 * cheapest path through tokens and frames. Tokens are then grouped into words, and each word takes
 * the frames its tokens cover on that path. The record lives in the model and is cleared at the
 * end, so the call must directly follow the decode it describes. Times are relative to the
 * segment.
 */
#include "transcriber/word_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "bin-tokenizer/bin_tokenizer.h"
#include "larkspur-streaming-model/larkspur_streaming_model.h"

namespace larkspur {

namespace {

// A token opens a word when its bytes begin with the three-byte marker. Ids outside the vocabulary
// do not.
bool starts_word(const BinTokenizer& tokenizer, int id) {
  if (id < 0 || static_cast<size_t>(id) >= tokenizer.tokens.size()) return false;
  const std::string& bytes = tokenizer.tokens[static_cast<size_t>(id)];
  return bytes.size() >= 3 && bytes.compare(0, 3, "\xE2\x96\x81") == 0;
}

// Joins the pieces into text and trims blanks at both ends. An empty result makes align_words drop
// the word.
std::string word_text(const BinTokenizer& tokenizer, const std::vector<int>& ids) {
  std::string text;
  try {
    text = tokenizer.tokens_to_text<int>(ids, true);
  } catch (const std::exception&) {
    return std::string();  // an id the vocabulary does not have makes no word
  }
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return text;
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Standardises each row of `count` values: zero mean, unit population variance.
void standardise(float* row, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += row[i];
  const float mean = static_cast<float>(sum / count);
  double squares = 0.0;
  for (int i = 0; i < count; ++i) squares += (row[i] - mean) * (row[i] - mean);
  const float variance = static_cast<float>(squares / count);
  // A flat row has no variance; the tiny divisor avoids dividing by zero. The row 1, 3 has mean 2
  // and variance 1 and becomes -1, 1.
  const float divisor = variance == 0.0f ? 1e-10f : std::sqrt(variance);
  for (int i = 0; i < count; ++i) row[i] = (row[i] - mean) / divisor;
}

}  // namespace

// Smooths in place along the last dimension, treating the data as count_a * count_b separate rows.
// Bad sizes or a width below 2 leave it unchanged.
void median_filter(std::vector<float>& data, int count_a, int count_b, int count_c, int width) {
  if (width < 2 || count_a <= 0 || count_b <= 0 || count_c <= 0) return;
  const size_t columns = static_cast<size_t>(count_c);
  const size_t rows = static_cast<size_t>(count_a) * static_cast<size_t>(count_b);
  if (data.size() < rows * columns) return;
  const int pad = width / 2;
  // An even width is raised to the next odd one so that the window has a middle: 6 and 7 both give
  // a window of 7 with 3 values of padding on each side.
  const int window = width | 1;
  const int last = count_c - 1;
  auto clamp = [last](int i) { return std::min(std::max(i, 0), last); };
  std::vector<float> padded(columns + 2 * static_cast<size_t>(pad));
  std::vector<float> scratch(static_cast<size_t>(window));
  for (size_t r = 0; r < rows; ++r) {
    float* row = data.data() + r * columns;
    // The edges are mirrored without repeating the end value: padding of 3 puts row[3], row[2],
    // row[1] before row[0]. Rows shorter than that are clamped to their ends.
    for (int i = 0; i < pad; ++i) padded[i] = row[clamp(pad - i)];
    std::copy(row, row + columns, padded.begin() + pad);
    for (int k = 0; k < pad; ++k) padded[pad + columns + k] = row[clamp(count_c - 2 - k)];
    for (size_t m = 0; m < columns; ++m) {
      std::copy(padded.begin() + m, padded.begin() + m + window, scratch.begin());
      std::nth_element(scratch.begin(), scratch.begin() + window / 2, scratch.end());
      row[m] = scratch[window / 2];
    }
  }
}

// Finds the cheapest path from the first cell to the last in which neither row nor column ever
// goes back. Both outputs have equal length and stay empty on bad sizes.
void dtw(const std::vector<float>& cost, int rows, int columns, std::vector<int>& path_rows,
         std::vector<int>& path_columns) {
  path_rows.clear();
  path_columns.clear();
  if (rows <= 0 || columns <= 0) return;
  const size_t n = static_cast<size_t>(rows), m = static_cast<size_t>(columns);
  if (cost.size() < n * m) return;
  const size_t stride = m + 1;
  // The infinite border forces the path to begin at cell (0, 0), the only one next to the zero.
  std::vector<float> d((n + 1) * stride, std::numeric_limits<float>::infinity());
  std::vector<uint8_t> trace(n * m, 0);
  d[0] = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) {
      const float diagonal = d[i * stride + j];
      const float up = d[i * stride + j + 1];
      const float left = d[(i + 1) * stride + j];
      uint8_t choice;
      float best;
      // Ties prefer the diagonal, then the row above. For costs 0, 1 / 1, 0 the path is (0,0),
      // (1,1).
      if (diagonal <= up && diagonal <= left) {
        choice = 0;
        best = diagonal;
      } else if (up <= diagonal && up <= left) {
        choice = 1;
        best = up;
      } else {
        choice = 2;
        best = left;
      }
      d[(i + 1) * stride + j + 1] = best + cost[i * m + j];
      trace[i * m + j] = choice;
    }
  }
  size_t i = n - 1, j = m - 1;
  for (;;) {
    path_rows.push_back(static_cast<int>(i));
    path_columns.push_back(static_cast<int>(j));
    if (i == 0 && j == 0) break;
    // On the first row or column only one direction remains, so the trace is not needed there.
    if (i == 0) {
      --j;
    } else if (j == 0) {
      --i;
    } else {
      const uint8_t choice = trace[i * m + j];
      if (choice == 0) {
        --i;
        --j;
      } else if (choice == 1) {
        --i;
      } else {
        --j;
      }
    }
  }
  std::reverse(path_rows.begin(), path_rows.end());
  std::reverse(path_columns.begin(), path_columns.end());
}

// Expects attention as [layer][head][token][frame], where row u belongs to token_ids[u + 1].
// Unusable input gives no words.
std::vector<TranscriberWord> align_words(const float* attention, int num_layers, int num_heads,
                                         int num_tokens, int num_frames,
                                         const std::vector<int>& token_ids,
                                         float seconds_per_frame, BinTokenizer* tokenizer) {
  std::vector<TranscriberWord> words;
  if (num_frames <= 0 || num_tokens <= 0 || attention == nullptr || num_layers <= 0 ||
      num_heads <= 0 || tokenizer == nullptr) {
    return words;
  }
  const size_t k = static_cast<size_t>(num_layers) * static_cast<size_t>(num_heads);
  const size_t t_count = static_cast<size_t>(num_tokens), f_count = static_cast<size_t>(num_frames);
  std::vector<float> weights(attention, attention + k * t_count * f_count);
  for (size_t row = 0; row < k * t_count; ++row) standardise(&weights[row * f_count], num_frames);
  median_filter(weights, static_cast<int>(k), num_tokens, num_frames, 7);

  std::vector<float> cost(t_count * f_count, 0.0f);
  const float scale = 1.0f / static_cast<float>(k);
  for (size_t t = 0; t < t_count; ++t) {
    for (size_t f = 0; f < f_count; ++f) {
      float sum = 0.0f;
      for (size_t i = 0; i < k; ++i) sum += weights[(i * t_count + t) * f_count + f];
      // Negated because dtw looks for the lowest cost, while strong attention should attract the
      // path.
      cost[t * f_count + f] = -(sum * scale);
    }
  }
  std::vector<int> path_rows, path_columns;
  dtw(cost, num_tokens, num_frames, path_rows, path_columns);

  // The first and the last id belong to no word.
  if (token_ids.size() < 2) return words;
  struct Group {
    std::vector<int> ids;
    int first_position = 0;
  };
  std::vector<Group> groups;
  Group current;
  for (size_t i = 1; i + 1 < token_ids.size(); ++i) {
    const int id = token_ids[i];
    const int position = static_cast<int>(i - 1);
    // The first piece opens a word even without the marker, because the group is still empty.
    if (starts_word(*tokenizer, id) && !current.ids.empty()) {
      groups.push_back(std::move(current));
      current = Group();
    }
    if (current.ids.empty()) current.first_position = position;
    current.ids.push_back(id);
  }
  if (!current.ids.empty()) groups.push_back(std::move(current));

  // Each token row's frame range on the path.
  std::vector<int> row_min(t_count, -1), row_max(t_count, -1);
  for (size_t s = 0; s < path_rows.size(); ++s) {
    const size_t r = static_cast<size_t>(path_rows[s]);
    // A row may span several frames, and neighbouring rows may share one.
    if (row_min[r] < 0 || path_columns[s] < row_min[r]) row_min[r] = path_columns[s];
    if (path_columns[s] > row_max[r]) row_max[r] = path_columns[s];
  }
  for (const Group& group : groups) {
    TranscriberWord word;
    word.text = word_text(*tokenizer, group.ids);
    if (word.text.empty()) continue;
    int lo = -1, hi = -1;
    for (size_t u = 0; u < group.ids.size(); ++u) {
      const size_t r = static_cast<size_t>(group.first_position) + u;
      // There can be more ids than recorded rows; the surplus pieces add no time.
      if (r >= t_count || row_min[r] < 0) continue;
      if (lo < 0 || row_min[r] < lo) lo = row_min[r];
      if (row_max[r] > hi) hi = row_max[r];
    }
    if (lo >= 0) {
      word.start = static_cast<float>(lo) * seconds_per_frame;
      // The end is that of the last frame, hence + 1: frames 10 to 14 at 0.08 s give 0.8 to 1.2 s.
      word.end = static_cast<float>(hi + 1) * seconds_per_frame;
    }
    word.confidence = 1.0f;
    words.push_back(std::move(word));
  }
  for (size_t i = 1; i < words.size(); ++i) {
    // Words that overlap meet halfway: an end of 1.2 and a start of 1.12 both become 1.16.
    if (words[i - 1].end > words[i].start) {
      const float middle = (words[i - 1].end + words[i].start) * 0.5f;
      words[i - 1].end = middle;
      words[i].start = middle;
    }
  }
  return words;
}

std::vector<TranscriberWord> align_decoded_words(LarkspurStreamingModel& model,
                                                 const std::vector<int>& tokens,
                                                 float segment_seconds) {
  const LarkspurStreamingConfig& config = model.get_config();
  const int layers = config.depth;
  const int heads = model.alignment_heads;
  const int frames = model.alignment_frames;
  // The record gains one block per layer and step, so 12 blocks with 4 layers are 3 token rows.
  const int rows = layers > 0 ? model.alignment_blocks / layers : 0;
  const size_t block = static_cast<size_t>(std::max(heads, 0)) * static_cast<size_t>(std::max(frames, 0));
  std::vector<TranscriberWord> words;
  // The index arithmetic below relies on these sizes matching; otherwise the result is empty.
  const bool consistent = rows > 0 && block > 0 &&
                          model.alignment_weights.size() ==
                              static_cast<size_t>(model.alignment_blocks) * block &&
                          model.alignment_blocks % layers == 0;
  if (consistent && !tokens.empty() && model.get_tokenizer() != nullptr) {
    // [row][layer][head][frame] as recorded -> [layer][head][row][frame].
    std::vector<float> buffer(model.alignment_weights.size());
    const size_t f = static_cast<size_t>(frames);
    for (size_t t = 0; t < static_cast<size_t>(rows); ++t) {
      for (size_t l = 0; l < static_cast<size_t>(layers); ++l) {
        for (size_t h = 0; h < static_cast<size_t>(heads); ++h) {
          // With 2 layers, 2 heads and 3 rows, t=1, l=1, h=0 moves block 6 to block 7.
          const float* from = &model.alignment_weights[((t * layers + l) * heads + h) * f];
          float* to = &buffer[((l * heads + h) * rows + t) * f];
          std::copy(from, from + f, to);
        }
      }
    }
    // Word pieces between one start and one end entry, whether or not the decode kept them:
    // row u of the record is the step that chose piece u.
    std::vector<int> ids{config.bos_id};
    size_t begin = tokens.front() == config.bos_id ? 1 : 0;
    size_t end = tokens.size();
    // A decode stopped by its step limit has no end entry, so it is removed only if present and
    // then added once for all cases.
    if (end > begin && tokens[end - 1] == config.eos_id) --end;
    ids.insert(ids.end(), tokens.begin() + static_cast<std::ptrdiff_t>(begin),
               tokens.begin() + static_cast<std::ptrdiff_t>(end));
    ids.push_back(config.eos_id);
    words = align_words(buffer.data(), layers, heads, rows, frames, ids,
                        segment_seconds / static_cast<float>(frames), model.get_tokenizer());
  }
  model.clear_alignment();
  return words;
}

}  // namespace larkspur
