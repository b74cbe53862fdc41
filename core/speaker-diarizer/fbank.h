// Log-mel filter-bank features for the speaker-embedding model: Kaldi-style
// frames (dither 0, DC removal, pre-emphasis 0.97, Hamming window padded to a
// power of two), power spectrum, triangular mel filters on the Kaldi mel scale
// (1127 ln(1 + f/700)) from 20 Hz to Nyquist, natural log floored at FLT_EPSILON.
#pragma once

#include <vector>

namespace zezizirad::fbank {

struct FbankGeometry {
  int frame_length = 0;  // samples per frame
  int frame_shift = 0;   // samples between frame starts
  int padded_length = 0; // FFT size: frame_length rounded up to a power of two
};

FbankGeometry fbank_geometry(float sample_rate, float frame_length_ms, float frame_shift_ms);

// Frames that fit entirely (snipped edges): 0 when n < frame_length.
int fbank_num_frames(const FbankGeometry& g, long long n);

// Raw log-mel energies of `audio` (samples as given, no scaling), frame-major,
// without mean normalisation. Returns the frame count; `out` holds frames x bins.
int log_mel_frames(float sample_rate, int num_mel_bins, float frame_length_ms,
                   float frame_shift_ms, const float* audio, int n, std::vector<float>& out);

// Centre frequency (Hz) of mel bin `bin`, for callers that place tones.
double mel_bin_center_hz(float sample_rate, int num_mel_bins, int bin);

// The embedding model's features: samples scaled by 32768, log-mel energies,
// then the per-bin mean over all frames subtracted. Fewer samples than one
// frame give out_frames = out_bins = 0 and an empty `out`.
void wespeaker_like_fbank(float sample_rate, int num_mel_bins, float frame_length_ms,
                          float frame_shift_ms, const float* audio, int n, std::vector<float>& out,
                          int& out_frames, int& out_bins);

}  // namespace zezizirad::fbank
