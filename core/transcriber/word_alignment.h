// Word timings from the decoder's cross-attention: the weights are standardised, median
// filtered and averaged over layers and heads, a monotonic path is laid through the
// token-by-frame matrix with dynamic time warping, and tokens are grouped into words at the
// tokenizer's word-start mark.
#pragma once

#include <string>
#include <vector>

namespace larkspur {

class BinTokenizer;
class LarkspurStreamingModel;

struct TranscriberWord {
  std::string text;
  float start = 0.0f;  // seconds from the start of the segment (or stream, once shifted)
  float end = 0.0f;
  float confidence = 1.0f;
};

// `attention` is num_layers x num_heads x num_tokens x num_frames, row-major. `token_ids`
// start with the start token and end with one entry that belongs to no word; the ids in
// between are the word pieces, piece u belonging to token row u.
std::vector<TranscriberWord> align_words(const float* attention, int num_layers, int num_heads,
                                         int num_tokens, int num_frames,
                                         const std::vector<int>& token_ids,
                                         float seconds_per_frame, BinTokenizer* tokenizer);

// Filters `data`, seen as count_a x count_b rows of count_c values, along its last axis.
void median_filter(std::vector<float>& data, int count_a, int count_b, int count_c, int width);

// Minimum-cost monotonic path through a rows x columns cost matrix, from (0, 0) to the end.
void dtw(const std::vector<float>& cost, int rows, int columns, std::vector<int>& path_rows,
         std::vector<int>& path_columns);

// Times the words of the latest decode of `model` from the cross-attention it recorded, then
// empties that record. `tokens` are the decode's tokens as the transcriber keeps them (the
// start token first; an end token last or not at all: both are handled, so the last word is
// always timed). Times are relative to the segment, whose length is `segment_seconds`.
// Returns no words when the model recorded no attention.
std::vector<TranscriberWord> align_decoded_words(LarkspurStreamingModel& model,
                                                 const std::vector<int>& tokens,
                                                 float segment_seconds);

}  // namespace larkspur
