// The engine behind a transcriber handle: one model set, the optional speaker diarizer
// and spelling model, the key-term biaser and any number of streams, each with its own
// voice activity detector, new-audio buffer and transcript.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-utils/wav_writer.h"
#include "silero-vad/resample.h"
#include "silero-vad/voice_activity_detector.h"
#include "speaker-diarizer/speaker_diarizer.h"
#include "transcriber/batch_model.h"
#include "transcriber/context_biaser.h"
#include "transcriber/transcriber_options.h"
#include "transcriber/transcript_output.h"

namespace larkspur {

// What a pass reads of one of the detector's segments.
struct SegmentSnapshot {
  std::vector<float> audio_data;  // only while just_updated
  float start_time = 0.0f;
  float end_time = 0.0f;
  bool is_complete = false;
  bool just_updated = false;
};

// One decoding context of the streaming model: the state of the segment that it decoded
// last, fed up to `samples_fed`, and the tokens of that decode. Each stream has its own, so
// passes on different streams neither rebuild the state nor wait for one another;
// `mutex` is held through a decode.
struct StreamingDecoding {
  std::mutex mutex;
  LarkspurStreamingState state;
  int64_t line_id = -1;
  uint64_t samples_fed = 0;
  std::vector<int32_t> previous_tokens;
  uint64_t keyterm_generation = 0;  // the key terms that previous_tokens were decoded with
};

class TranscriberStream {
 public:
  TranscriberStream(VoiceActivityDetector* vad, int32_t id, const std::string& save_input_wav_path);

  // Keeps the input for the WAV dump, resamples it to 16 kHz and buffers it. Audio at
  // another rate is resampled continuously across calls. With `input_mutex` held.
  void add_to_new_audio_buffer(const float* audio, uint64_t count, int32_t sample_rate);
  // Buffers the last resampled samples that the input so far is owed. With `input_mutex` held.
  void finish_resampling();
  // Adds to the WAV dump and appends to its file each time the input crosses another
  // 16000 samples; null audio always writes, and closes the file.
  void save_audio_data_to_wav(const float* audio, uint64_t count, int32_t sample_rate);
  std::string get_wav_filename() const;

  std::unique_ptr<VoiceActivityDetector> vad;
  std::mutex mutex;  // held around every call on `vad`
  std::unique_ptr<TranscriptStreamOutput> output;
  // Guards the new-audio buffer, the resampler and the WAV dump. Taken without the
  // transcriber's stream map lock, so streams take in audio without waiting for each other.
  std::mutex input_mutex;
  std::vector<float> new_audio_buffer;
  std::unique_ptr<StreamResampler> resampler;  // while audio arrives at a rate other than 16 kHz
  std::string save_input_wav_path;
  std::vector<float> wav_audio_data;  // input not yet in the WAV dump's file
  WavFileAppender wav_file;
  int32_t wav_sample_rate = 0;
  int32_t id;
  int32_t diarizer_stream_id = -1;
  // The diarizer's turns as the lines' spans were last given them, and their version.
  std::vector<SpeakerTurn> turns;
  uint64_t turns_version = 0;
  // The segment list a pass copies out of the detector, kept to reuse its memory.
  std::vector<SegmentSnapshot> segments;
  uint64_t segments_period = 0;
  // The audio buffer of the latest segment copy that closed, handed to the next segment
  // copy so that each new segment does not allocate (and fault in) its memory afresh.
  std::vector<float> spare_segment_audio;
  // This stream's decoding context (the transcriber's shared one when it decodes all its
  // streams in one context).
  std::shared_ptr<StreamingDecoding> decoding;
};

class Transcriber {
 public:
  explicit Transcriber(const TranscriberOptions& options);
  virtual ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  void set_keyterms(const std::vector<std::string>& keyterms);
  std::vector<std::string> keyterms_from_context(const std::string& context, int max_terms);
  void set_context(const std::string& context, int max_terms);

  int32_t create_stream();
  void free_stream(int32_t id);
  void start_stream(int32_t id);
  void stop_stream(int32_t id);
  void add_audio_to_stream(int32_t id, const float* audio, uint64_t count, int32_t sample_rate);

  void transcribe_stream(int32_t id, uint32_t flags, transcript_t** out);
  void transcribe_without_streaming(const float* audio, uint64_t count, int32_t sample_rate,
                                    uint32_t flags, transcript_t** out);

  static std::string sanitize_text(const char* text);

  using SegmentCopy = SegmentSnapshot;

  const TranscriberOptions& get_options() const { return options; }
  bool has_streaming_model() const { return streaming_model != nullptr; }
  bool has_speaker_diarizer() const { return speaker_diarizer != nullptr; }

 protected:
  // The text of one changed segment's line (with its words when they are timed). Throws
  // when the text cannot be decoded.
  virtual void decode_line(TranscriberLine& line, const SegmentCopy& segment,
                           StreamingDecoding& decoding);

 private:
  void load_from_files(const char* path, uint32_t model_arch);
  void load_from_memory(const uint8_t* encoder, uint64_t encoder_size, const uint8_t* decoder,
                        uint64_t decoder_size, const uint8_t* tokenizer, uint64_t tokenizer_size,
                        uint32_t model_arch);
  void load_from_memory_files(uint32_t model_arch);
  void make_speaker_diarizer();
  void make_spelling_model();
  std::unique_ptr<VoiceActivityDetector> make_detector() const;
  std::shared_ptr<TranscriberStream> find_stream_locked(int32_t id) const;
  std::shared_ptr<TranscriberStream> find_stream(int32_t id) const;
  // A decoding context for a new stream; with streams_mutex held.
  std::shared_ptr<StreamingDecoding> make_decoding();
  [[noreturn]] void throw_stream_not_found(int32_t id) const;

  void update_transcript_from_segments(const std::vector<SegmentCopy>& segments,
                                       TranscriberStream& stream, uint32_t flags,
                                       transcript_t** out);
  // Brings the stream's copy of its speaker turns up to date and gives the lines they can
  // reach (and the lines changed in this pass) their spans; returns whether any changed.
  bool refresh_speakers(TranscriberStream& stream);
  // The text of `line`'s segment (and, with word timestamps, its words).
  std::string transcribe_segment_with_streaming_model(StreamingDecoding& decoding,
                                                      TranscriberLine& line, const float* samples,
                                                      size_t count, float segment_start);
  void align_streaming_words(const StreamingDecoding& decoding, TranscriberLine& line, size_t count,
                             float segment_start);
  bool apply_spelling_fusion(TranscriberLine& line);

  TranscriberOptions options;
  std::unique_ptr<LarkspurModel> model;
  std::mutex model_mutex;
  std::unique_ptr<LarkspurStreamingModel> streaming_model;
  // With options.shared_decoding_state, the one context that every stream decodes in.
  std::shared_ptr<StreamingDecoding> shared_decoding;
  std::unique_ptr<SpeakerDiarizer> speaker_diarizer;
  std::unique_ptr<SpellingModel> spelling_model;
  std::mutex spelling_mutex;
  SpellingMatcher spelling_matcher;
  ContextBiaser context_biaser;
  // Guards the key terms and the biaser, and is held through the decoder part of a decode
  // (with its word alignment, which reads attention that the model keeps for the latest
  // decode); audio is encoded without it.
  std::mutex keyterm_mutex;
  std::atomic<uint64_t> keyterm_generation{0};
  std::map<int32_t, std::shared_ptr<TranscriberStream>> streams;
  int32_t next_stream_id = 1;
  mutable std::mutex streams_mutex;
  std::atomic<uint64_t> next_line_id{0};
  std::unique_ptr<TranscriberStream> batch_stream;
  std::mutex batch_mutex;
};

}  // namespace larkspur
