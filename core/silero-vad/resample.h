// Linear-interpolation upsampling and box-average downsampling of mono audio. Positions
// are computed in double precision, so hour-long buffers read the right samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspur {

// `input` brought from `input_rate` to `output_rate` (both in Hz). Equal rates copy.
// The output has n × output_rate / input_rate samples, truncated.
std::vector<float> resample_audio(const std::vector<float>& input, float input_rate,
                                  float output_rate);

// resample_audio over input that arrives in pieces: each output sample is the one that
// resample_audio gives at the same place of the whole input so far, whatever the pieces'
// sizes, so a long stream fed in small calls neither drops samples nor drifts. An output
// sample is handed out as soon as the input it reads has arrived; finish() hands out the
// last ones as resample_audio does at the end of its buffer.
class StreamResampler {
 public:
  StreamResampler(double input_rate, double output_rate);

  double input_rate() const { return input_rate_; }

  // Appends to `out` every output sample that the input so far completes.
  void feed(const float* input, size_t count, std::vector<float>& out);
  // Appends the output samples still owed for the input so far (so that all outputs since
  // the start number resample_audio's length for it), then starts afresh.
  void finish(std::vector<float>& out);

 private:
  // Appends outputs from `next_` on while they can be formed; `at_end` applies the rules
  // for the end of the input.
  void produce(std::vector<float>& out, bool at_end);

  double input_rate_;
  double output_rate_;
  double step_;
  uint64_t next_ = 0;   // index of the next output sample
  uint64_t total_ = 0;  // input samples taken so far
  uint64_t base_ = 0;   // input index of history_[0]
  std::vector<float> history_;  // input from the first sample that a coming output reads
};

}  // namespace larkspur
