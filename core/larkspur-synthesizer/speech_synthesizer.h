// One speech synthesizer over a synthesis set:
//   tts_config.json                  settings (tts_config.h)
//   synthesizer.ort                  phoneme_ids int64 [1,P], speaker float [1,K] -> audio float [1,S]
//   voices/<id>.bin                  a catalogue voice: K little-endian floats
//   clone_encoder.ort                audio float [1,N] at 16 kHz, prompt_phoneme_ids int64 [1,Q] -> speaker [1,K]
//   g2p/<lang>/g2p.ort               grapheme_ids int64 [1,G] -> phoneme_logits float [1,T,V]
//   g2p/<lang>/graphemes.bin, phonemes.bin   the two vocabularies (tokenizer.bin format)
// Text is cut into utterances, each utterance's graphemes go through the G2P model (read
// greedily: the best phoneme per step, repeats merged, the blank 0 dropped), and the
// phonemes are synthesized in runs of at most phonemes_per_run.
//
// The clone voice ("zipvoice") takes its speaker vector from the clone encoder, run once at
// creation on the in-memory clone audio ("zipvoice/clone_audio", 32-bit floats) and its
// transcript.
//
// Every operation takes the synthesizer's own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-synthesizer/onnx_model.h"
#include "larkspur-synthesizer/symbol_vocabulary.h"
#include "larkspur-synthesizer/synthesis_files.h"
#include "larkspur-synthesizer/tts_config.h"

namespace larkspur {

inline constexpr const char* kCloneVoice = "zipvoice";
inline constexpr const char* kCloneAudioFile = "zipvoice/clone_audio";
// Most bytes of text for one-shot synthesis or splitting, and for one push.
inline constexpr size_t kMaxOneShotTextBytes = 64 * 1024;
inline constexpr size_t kMaxPushedTextBytes = 1024 * 1024;

struct SynthesizerSettings {
  std::string language;
  std::optional<std::string> voice;  // none: the set's default voice
  int32_t clone_sample_rate = 16000;
  std::string clone_transcript;
};

class SpeechSynthesizer {
 public:
  // Throws SynthesisInputError for unusable settings or clone audio, std::runtime_error
  // naming the file and the problem when the set cannot be loaded.
  SpeechSynthesizer(const SynthesizerSettings& settings, const SynthesisFiles& files);

  int32_t sample_rate() const { return config_.sample_rate; }

  // One-shot synthesis; SynthesisBusyError while a streaming reply is in flight.
  std::vector<float> text_to_speech(std::string_view text);
  std::vector<float> phonemes_to_speech(std::string_view phonemes);

  // The streaming reply.
  void push_text(std::string_view text);
  void flush();
  void end_input();
  void cancel();
  bool is_streaming();
  // 0 with `*out` set to the record (valid until the next request or until the synthesizer
  // goes), or LARKSPUR_TTS_NOT_READY, _END_OF_STREAM, _CANCELLED.
  int32_t next_chunk(const larkspur_tts_chunk_t** out);

  // The steps, for tests and measurements.
  std::vector<int64_t> phonemes_of(std::string_view utterance) const;
  std::vector<float> synthesize(const std::vector<int64_t>& phonemes) const;

 private:
  struct Reply {
    bool active = false;
    std::string pending;
    std::deque<std::string> queued;
    bool input_ended = false;
    uint64_t next_id = 1;
    // The utterance being delivered, run by run.
    bool delivering = false;
    std::string text;
    uint64_t id = 0;
    std::vector<int64_t> phonemes;
    size_t next_run = 0;
    size_t runs = 0;
  };

  // One run, its audio appended to `out`.
  void run_synthesizer(const int64_t* ids, size_t count, std::vector<float>& out) const;
  // Appends the runs' audio to `out`; throws once `out` holds more than `most` samples.
  void synthesize_into(const std::vector<int64_t>& phonemes, std::vector<float>& out, size_t most) const;
  // The most samples one-shot speech may give (30 minutes).
  size_t one_shot_samples() const;
  std::vector<float> speaker_from_clone(const SynthesisFiles& files, const std::vector<float>& clip,
                                        const SynthesizerSettings& settings) const;
  void flush_locked();

  TtsConfig config_;
  std::unique_ptr<SymbolVocabulary> graphemes_;
  std::unique_ptr<SymbolVocabulary> phonemes_;
  std::unique_ptr<OnnxModel> g2p_;
  std::unique_ptr<OnnxModel> synthesizer_;
  std::vector<float> speaker_;

  std::mutex mutex_;
  Reply reply_;
  bool cancel_unreported_ = false;
  larkspur_tts_chunk_t record_{};
  std::vector<float> record_samples_;
  std::string record_text_;
};

}  // namespace larkspur
