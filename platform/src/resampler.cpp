/*
 * Converts one channel of float samples from one rate to another with soxr, appending the result
 * to the caller's vector. A failed construction is kept as a status that process and flush check
 * first, so neither reaches soxr without a working handle. The filter holds samples back between
 * calls, so a signal is a run of process calls ended by one flush, which drains the rest and
 * readies the same object for a new signal.
 */
#include "quillet/platform/resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace quillet::platform {

struct Resampler::Impl {
  soxr_t soxr = nullptr;
  double ratio = 1;
  Status status;
};

Resampler::Resampler(double inputRate, double outputRate) : impl_(std::make_unique<Impl>()) {
  // Written as a negated comparison so that NaN is refused along with zero and negative rates.
  if (!(inputRate > 0) || !(outputRate > 0)) {
    impl_->status = Status::failed("Resampler rates must be positive");
    return;
  }
  impl_->ratio = outputRate / inputRate;
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  impl_->soxr = soxr_create(inputRate, outputRate, 1, &err, &io, &quality, nullptr);
  if (err || !impl_->soxr) impl_->status = Status::failed(std::string("Resampler: ") + (err ? err : "?"));
}

Resampler::~Resampler() {
  if (impl_->soxr) soxr_delete(impl_->soxr);
}

const Status& Resampler::status() const { return impl_->status; }

Status Resampler::process(const float* in, size_t count, std::vector<float>* out) {
  if (!impl_->status.ok()) return impl_->status;
  // soxr may hold back part of the input, and may have more ready than the room given; loop
  // until it has taken all of the input and handed out all it can.
  size_t consumed_total = 0;
  for (;;) {
    // For 480 samples from 48000 to 16000 Hz this is 160 + 64 = 224. The extra 64 keeps the room
    // above zero once all input is taken, so held output can still come out.
    const size_t room = static_cast<size_t>(std::ceil((count - consumed_total) * impl_->ratio)) + 64;
    const size_t base = out->size();
    out->resize(base + room);
    size_t consumed = 0, produced = 0;
    const soxr_error_t err = soxr_process(impl_->soxr, in + consumed_total, count - consumed_total, &consumed,
                                          out->data() + base, room, &produced);
    out->resize(base + produced);
    if (err) return Status::failed(std::string("Resampler: ") + err);
    consumed_total += consumed;
    if (consumed == 0 && produced == 0) break;
    // Output that exactly fills the room may mean more is waiting, so only a short pass ends the
    // loop.
    if (consumed_total >= count && produced < room) break;
  }
  return Status::success();
}

Status Resampler::flush(std::vector<float>* out) {
  if (!impl_->status.ok()) return impl_->status;
  for (;;) {
    const size_t room = 1024;
    const size_t base = out->size();
    out->resize(base + room);
    size_t produced = 0;
    // Null input tells soxr that the signal has ended, which makes it release its tail.
    const soxr_error_t err = soxr_process(impl_->soxr, nullptr, 0, nullptr, out->data() + base, room, &produced);
    out->resize(base + produced);
    if (err) return Status::failed(std::string("Resampler: ") + err);
    if (produced < room) break;
  }
  // After an end of input soxr has to be cleared before it can take a new signal; the rates stay
  // as they were.
  soxr_clear(impl_->soxr);
  return Status::success();
}

double Resampler::held() const { return impl_->soxr ? soxr_delay(impl_->soxr) : 0; }

double Resampler::ratio() const { return impl_->ratio; }

}  // namespace quillet::platform
