// Sample-rate conversion of mono 32-bit float audio (libsoxr, high quality).
#pragma once

#include <memory>
#include <vector>

#include "quillet/platform/status.h"

namespace quillet::platform {

class Resampler {
 public:
  // Fails (see status()) when the rates are not positive or the library refuses them.
  Resampler(double inputRate, double outputRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  const Status& status() const;

  // Converts `count` samples and appends what comes out to `out`. The filter keeps its
  // state between calls, so a stream may be fed in blocks of any size.
  Status process(const float* in, size_t count, std::vector<float>* out);

  // Appends the samples still held inside the filter (its delay) and resets it.
  Status flush(std::vector<float>* out);

  // Output samples still held inside the filter from what it was given. The next call to
  // process() yields at most this many plus its own input's length times the ratio.
  double held() const;

  // Output samples per input sample.
  double ratio() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform
