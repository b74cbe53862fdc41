// One transcription pass over a stream, the one-shot batch path, and the text clean-up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"
#include "transcriber/transcriber.h"
#include "transcriber/word_alignment.h"

namespace larkspur {

namespace {

// Bits a caller may combine in `flags`; each is tested on its own with `&`. This one lets a pass
// run on whatever audio is waiting, even when it is shorter than the transcription interval.
constexpr uint32_t kForceUpdate = 1u;
// Makes every updated line carry its audio, and sends the text of a completed line through
// apply_spelling_fusion.
constexpr uint32_t kSpellingMode = 2u;
// The streaming model is fed whole chunks of this size, 80 ms at 16 kHz, so samples_fed grows in
// multiples of it.
constexpr size_t kChunkSamples = 1280;
constexpr int kMaxDecodeSteps = 256;

// Copies the detector's segments into `out`; audio only for the segments that just
// changed. A segment's audio only grows while it is open, so a segment copied before in the
// same active period gets only its new samples appended. Segments from `lines_made` on have
// no line yet (a failed pass stopped before them): they count as just updated, so they get
// their line now and lines and segments stay in step. Returns whether any segment is to be
// handled. Called with the stream's mutex held.
bool copy_segments(const VoiceActivityDetector& vad, std::vector<SegmentSnapshot>& out,
                   uint64_t& copied_period, TranscriptStreamOutput& output,
                   std::vector<float>& spare) {
  // A changed start_count means the detector's list no longer continues the one copied here, so
  // old snapshots must not be matched by index with new segments.
  if (copied_period != vad.start_count) {
    out.clear();
    copied_period = vad.start_count;
  }
  size_t lines_made;
  {
    // Takes output.mutex while the stream's mutex is held. Code that needs both must keep this
    // order, and a caller must not already hold output.mutex, since std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lock(output.mutex);
    lines_made = output.line_ids.size();
  }
  bool any = false;
  out.resize(vad.segments.size());
  for (size_t i = 0; i < vad.segments.size(); ++i) {
    const VoiceActivitySegment& s = vad.segments[i];
    SegmentSnapshot& copy = out[i];
    // Has to be worked out before the fields below are overwritten: it compares the previous
    // snapshot with the detector's present segment.
    const bool same_segment = copy.start_time == s.start_time && !copy.is_complete;
    const bool updated = s.just_updated || i >= lines_made;
    any |= updated;
    copy.start_time = s.start_time;
    copy.end_time = s.end_time;
    copy.is_complete = s.is_complete;
    copy.just_updated = updated;
    if (updated) {
      // With 16000 samples copied before and 24000 in the detector now, only the last 8000 are
      // appended. When the detector holds fewer samples than the copy, the other branch replaces
      // the copy instead.
      if (same_segment && copy.audio_data.size() <= s.audio_data.size()) {
        // The detector keeps room for a segment as long as the one before; taking the same
        // room here spares moving the copy again as the segment grows.
        copy.audio_data.reserve(std::max(s.audio_data.capacity(), s.audio_data.size()));
        copy.audio_data.insert(copy.audio_data.end(),
                               s.audio_data.begin() + static_cast<std::ptrdiff_t>(copy.audio_data.size()),
                               s.audio_data.end());
      } else {
        // A first copy tries the buffer left over from a finished segment before it allocates. Its
        // old contents do not matter, because assign overwrites them.
        if (copy.audio_data.capacity() < s.audio_data.size() && spare.capacity() >= s.audio_data.size()) {
          copy.audio_data.swap(spare);
        }
        copy.audio_data.assign(s.audio_data.begin(), s.audio_data.end());
      }
    } else if (copy.is_complete && !copy.audio_data.empty()) {
      // Reached when a completed segment already has its line and was not updated again. Clearing
      // keeps the capacity, so the larger of the two buffers can become the spare, and the last
      // assignment frees whichever one stays here.
      copy.audio_data.clear();
      if (copy.audio_data.capacity() > spare.capacity()) copy.audio_data.swap(spare);
      copy.audio_data = std::vector<float>();
    }
  }
  return any;
}

}  // namespace

// Runs one pass: takes the waiting audio, feeds it to the detector, snapshots the segments under
// the stream's mutex and decodes from the snapshots after releasing it. With too little audio it
// takes the idle path, which only closes an open segment and refreshes flags and speakers.
// Decoding errors reach the caller as exceptions.
void Transcriber::transcribe_stream(int32_t id, uint32_t flags, transcript_t** out) {
  std::shared_ptr<TranscriberStream> stream;
  std::vector<float> audio;
  bool diarized = false;
  bool active = false;
  bool transcribing = false;
  stream = find_stream(id);
  diarized = speaker_diarizer && stream->diarizer_stream_id >= 0;
  {
    std::lock_guard<std::mutex> stream_lock(stream->mutex);
    active = stream->vad->is_active;
  }
  {
    std::lock_guard<std::mutex> input_lock(stream->input_mutex);
    const size_t n = stream->new_audio_buffer.size();
    // With an interval of 0.5 s, an active stream waits for 8000 samples. A stopped stream takes
    // any remainder at once, so the idle path below sees an inactive stream only when its buffer
    // was empty.
    transcribing = n > 0 && ((flags & kForceUpdate) != 0 || !active ||
                             static_cast<float>(n) / 16000.0f >= options.transcription_interval);
    // Swapping with the empty local vector keeps input_mutex held only briefly, and the samples
    // leave the buffer exactly once.
    if (transcribing) audio.swap(stream->new_audio_buffer);
  }
  TranscriptStreamOutput& output = *stream->output;

  if (transcribing) {
    if (active && diarized) {
      speaker_diarizer->add_audio_to_stream(stream->diarizer_stream_id, audio.data(),
                                            audio.size(), 16000);
    }
    {
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      // Asked again rather than taken from `active`, because the lock was released in between and
      // the stream may have been started or stopped meanwhile.
      if (stream->vad->is_active) {
        stream->vad->process_audio(audio.data(), audio.size(), 16000);
      } else {
        stream->vad->flush(audio.data(), audio.size(), 16000);
      }
      copy_segments(*stream->vad, stream->segments, stream->segments_period, output,
                    stream->spare_segment_audio);
    }
    // The stream's mutex is free during decoding. If this throws, the clearing below is skipped,
    // so the detector still has the audio of segments that got no line and the next copy_segments
    // can pick them up.
    update_transcript_from_segments(stream->segments, *stream, flags, out);
    {
      // A completed segment's audio is not read again: its line holds the copy it
      // publishes (when lines carry audio), so the detector need not keep a second one.
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      stream->vad->clear_completed_segment_audio_data();
    }
    if (diarized && refresh_speakers(*stream)) output.update_changed_records();
    return;
  }

  // Idle pass. A stopped stream's open segment is closed here; that segment is decoded
  // once more as complete, so a line held back while incomplete still gets its text.
  if (!active) {
    bool closed_one = false;
    {
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      // Flags left from an earlier pass would make copy_segments report old segments again, so
      // after this reset an update can come only from stop() or from a segment that has no line
      // yet.
      for (VoiceActivitySegment& segment : stream->vad->segments) segment.just_updated = false;
      stream->vad->stop();
      closed_one = copy_segments(*stream->vad, stream->segments, stream->segments_period, output,
                    stream->spare_segment_audio);
    }
    if (closed_one) {
      update_transcript_from_segments(stream->segments, *stream, flags, out);
      if (diarized && refresh_speakers(*stream)) output.update_changed_records();
      return;
    }
  }
  output.clear_update_flags();
  bool speakers_changed = false;
  if (diarized) speakers_changed = refresh_speakers(*stream);
  if (!active) {
    output.mark_all_lines_as_complete();
  } else if (speakers_changed) {
    output.update_changed_records();
  }
  // Hands out a pointer to the transcript inside the stream's output, not a copy, so later passes
  // work on the same object.
  if (out) *out = &output.transcript;
}

// The turns and their version stay in the stream between passes, and refresh_turns reports what
// changed since then. The result tells the caller whether lines changed and their published
// records need updating. Needs a non-null speaker_diarizer, which the callers check through
// `diarized`.
bool Transcriber::refresh_speakers(TranscriberStream& stream) {
  const TurnsChange change =
      speaker_diarizer->refresh_turns(stream.diarizer_stream_id, stream.turns, stream.turns_version);
  return apply_speaker_turn_changes(stream.turns, change, stream.output.get());
}

// Decodes the updated segments in order, where segment i belongs to line_ids[i]. output.mutex is
// taken anew for each segment and held through its decoding, so other users of the output can get
// in between two segments but not during one.
void Transcriber::update_transcript_from_segments(const std::vector<SegmentCopy>& segments,
                                                  TranscriberStream& stream, uint32_t flags,
                                                  transcript_t** out) {
  TranscriptStreamOutput& output = *stream.output;
  output.clear_update_flags();
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentCopy& segment = segments[i];
    if (!segment.just_updated) continue;
    std::lock_guard<std::mutex> lock(output.mutex);
    // Ids are only appended at the matching index, which keeps the list free of gaps. The counter
    // belongs to the transcriber, not to the stream, so lines of different streams get different
    // ids.
    if (output.line_ids.size() == i) output.line_ids.push_back(next_line_id.fetch_add(1));
    if (i >= output.line_ids.size()) continue;  // lines and segments out of step: nothing to map

    TranscriberLine line;
    line.start_time = segment.start_time;
    line.duration = segment.end_time - segment.start_time;
    line.is_complete = segment.is_complete;
    line.is_updated = true;
    line.id = output.line_ids[i];
    const auto started = std::chrono::steady_clock::now();
    try {
      decode_line(line, segment, *stream.decoding);
    } catch (...) {
      // Every line id keeps a stored line, so later passes of the stream go on working;
      // the line keeps its earlier text, or the empty text when it has none yet.
      if (output.line_map.find(line.id) == output.line_map.end()) {
        if (streaming_model || model) line.text = std::make_unique<std::string>();
        line.is_updated = true;
        output.add_or_update_line(line);
      }
      // Leaves the loop at the first failure. Later segments then have no line id, which is how
      // copy_segments recognises them as still to be handled, and `out` is not written.
      throw;
    }
    // The measured time includes waiting for the model or decoding lock inside decode_line. The
    // division drops fractions: 1,999,999 ns is stored as 1 ms.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    line.last_transcription_latency_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
    // The audio must be on the line before apply_spelling_fusion runs, because the spelling model
    // reads it from there. In spelling mode it is therefore attached even when return_audio_data
    // is off.
    if ((flags & kSpellingMode) != 0 || options.return_audio_data) line.audio_data = segment.audio_data;
    if ((flags & kSpellingMode) != 0 && line.is_complete) apply_spelling_fusion(line);
    output.add_or_update_line(std::move(line));
  }
  bool active;
  {
    // Taken only after the loop, when output.mutex is no longer held. copy_segments locks the
    // stream's mutex first and output.mutex second, so nesting them the other way round here could
    // deadlock.
    std::lock_guard<std::mutex> stream_lock(stream.mutex);
    active = stream.vad->is_active;
  }
  if (!active) {
    output.mark_all_lines_as_complete();
  } else {
    output.update_changed_records();
  }
  if (out) *out = &output.transcript;
}

// Fills in text and, when enabled, words. The streaming model is used only if `model` is absent.
// An incomplete line that is not to be decoded gets an empty string, while a line without any
// model keeps a null text, so readers must tell the two apart.
void Transcriber::decode_line(TranscriberLine& line, const SegmentCopy& segment,
                              StreamingDecoding& decoding) {
  const float* samples = segment.audio_data.data();
  const size_t count = segment.audio_data.size();
  if (streaming_model && model == nullptr) {
    // A decoding context may be shared between streams, and its state must not change hands in the
    // middle of a segment.
    std::lock_guard<std::mutex> decoding_lock(decoding.mutex);
    line.text = std::make_unique<std::string>(
        transcribe_segment_with_streaming_model(decoding, line, samples, count, segment.start_time));
    return;
  }
  if (model) {
    if (!line.is_complete && !options.decode_incomplete_lines) {
      line.text = std::make_unique<std::string>();
      return;
    }
    // Held until the words are computed: compute_word_timestamps receives only a duration, so it
    // depends on the transcribe call just made, and another run in between would mix two segments.
    std::lock_guard<std::mutex> lock(model_mutex);
    const char* raw = nullptr;
    const int result = model->transcribe(samples, count, &raw);
    if (result != 0) {
      LARKSPUR_LOG("Failed to transcribe: %d", result);
      throw std::runtime_error("Failed to transcribe: " + std::to_string(result));
    }
    if (options.log_output_text) LARKSPUR_LOG("Transcribed text: '%s'", raw ? raw : "");
    line.text = std::make_unique<std::string>(sanitize_text(raw));
    std::vector<TranscriberWord> words;
    if (options.word_timestamps && line.is_complete &&
        model->compute_word_timestamps(static_cast<float>(count) / 16000.0f, words) == 0 &&
        !words.empty()) {
      // Word times come relative to the segment. A word at 0.4 s in a segment that starts at 12.0
      // s becomes 12.4 s in the stream.
      for (TranscriberWord& word : words) {
        word.start += segment.start_time;
        word.end += segment.start_time;
      }
      line.words = std::move(words);
    }
    return;
  }
  // No model at all: the line has no text.
}

// Called with the decoding context's mutex held. The audio is encoded in the stream's own
// context; the decoder part, with its word alignment, holds keyterm_mutex.
std::string Transcriber::transcribe_segment_with_streaming_model(StreamingDecoding& decoding,
                                                                 TranscriberLine& line,
                                                                 const float* samples, size_t count,
                                                                 float segment_start) {
  const uint64_t line_id = line.id;
  const bool is_complete = line.is_complete;
  if (count == 0 || samples == nullptr || !streaming_model) return "";
  LarkspurStreamingModel& m = *streaming_model;
  const LarkspurStreamingConfig& config = m.get_config();
  LarkspurStreamingState& state = decoding.state;
  const int64_t previous_line = decoding.line_id;
  // The context holds one line at a time. Changing to another line drops the encoder state and the
  // earlier tokens, and the segment's audio is then fed again from its first sample.
  if (static_cast<int64_t>(line_id) != previous_line) {
    state.reset(config);
    decoding.line_id = static_cast<int64_t>(line_id);
    decoding.samples_fed = 0;
    decoding.previous_tokens.clear();
  }
  if (count > decoding.samples_fed) {
    // Only whole chunks are fed. With 20000 samples present and 12800 fed, 7200 are new, which
    // gives 5 chunks or 6400 samples; the other 800 are not counted as fed.
    const size_t chunks = (count - decoding.samples_fed) / kChunkSamples;
    for (size_t k = 0; k < chunks; ++k) {
      const int result = m.process_audio_chunk(&state, samples + decoding.samples_fed + k * kChunkSamples,
                                               kChunkSamples, nullptr);
      if (result != 0) {
        LARKSPUR_LOG("Failed to process audio chunk: %d", result);
        throw std::runtime_error("Failed to process audio chunk: " + std::to_string(result));
      }
    }
    int new_frames = 0;
    const int result = m.encode(&state, is_complete, &new_frames);
    if (result != 0) {
      LARKSPUR_LOG("Failed to encode: %d", result);
      throw std::runtime_error("Failed to encode: " + std::to_string(result));
    }
    decoding.samples_fed += chunks * kChunkSamples;
  }
  // Nothing has been encoded yet, so the decoder has nothing to attend to.
  if (state.memory_len == 0) return "";
  // Placed after encoding on purpose: a line that is held back still has its audio encoded as it
  // arrives, which leaves less work for the pass that completes it.
  if (!is_complete && !options.decode_incomplete_lines) return "";

  std::lock_guard<std::mutex> keyterm_lock(keyterm_mutex);
  const uint64_t generation = keyterm_generation.load();
  // Tokens decoded under the former key terms must not serve as the draft for a decode under the
  // new ones. Clearing them sends this pass to the step-by-step branch.
  if (decoding.keyterm_generation != generation) {
    decoding.previous_tokens.clear();
    decoding.keyterm_generation = generation;
  }
  std::vector<int32_t>& previous_tokens = decoding.previous_tokens;
  m.decoder_reset(&state);
  // 40000 samples are 2.5 s; at 6.5 tokens per second that is 16.25, rounded up to 17 steps. The
  // cap is applied while the value is still a float, so a huge limit cannot overflow the
  // conversion to int, and a limit that is not positive gives 0 steps.
  const float limit = std::ceil(static_cast<float>(count) / 16000.0f * options.max_tokens_per_second);
  const int steps = limit > 0.0f ? static_cast<int>(std::min(limit, static_cast<float>(kMaxDecodeSteps))) : 0;
  ContextBiaser* biaser = context_biaser.get_sequence_count() > 0 ? &context_biaser : nullptr;

  std::vector<int32_t> tokens{config.bos_id};
  // The last result for the same line is offered as a draft, since the segment has usually only
  // grown since then. previous_line was saved before the context was switched, so a draft from
  // another line is not used.
  if (static_cast<int64_t>(line_id) == previous_line && options.use_speculative_decoding &&
      !previous_tokens.empty()) {
    std::vector<int> prefix;
    // previous_tokens keeps its start and end entries, and the draft must hold only the text
    // between them.
    for (int32_t t : previous_tokens) {
      if (t != config.bos_id && t != config.eos_id) prefix.push_back(t);
    }
    int* decoded = nullptr;
    int decoded_count = 0;
    const int result = m.decode_full(&state, prefix.empty() ? nullptr : prefix.data(),
                                     static_cast<int>(prefix.size()), &decoded, &decoded_count,
                                     biaser);
    if (result != 0) {
      std::free(decoded);
      LARKSPUR_LOG("Speculative decode_full failed: %d", result);
      throw std::runtime_error("Speculative decode_full failed: " + std::to_string(result));
    }
    for (int k = 0; k < decoded_count; ++k) tokens.push_back(decoded[k]);
    // The decoded array belongs to this function and is released with free, here and on the error
    // path above.
    std::free(decoded);
  } else {
    const int vocab = config.vocab_size;
    std::vector<float> logits(static_cast<size_t>(vocab > 0 ? vocab : 1));
    if (biaser) biaser->reset();
    // Attention rows left by a decode whose words were never timed must not be read as this one's.
    m.clear_alignment();
    int current = config.bos_id;
    for (int step = 0; step < steps; ++step) {
      const int result = m.decode_step(&state, current, logits.data());
      if (result != 0) {
        // A failed run is an error, not the end of the text.
        LARKSPUR_LOG("decode_step failed: %d", result);
        throw std::runtime_error("decode_step failed: " + std::to_string(result));
      }
      // The bias changes the logits before the best one is picked, and the biaser then advances on
      // the token really chosen. The end token leaves the loop before that.
      if (biaser) biaser->apply(logits.data(), vocab);
      int best = 0;
      for (int v = 1; v < vocab; ++v) {
        // The strict comparison lets the lowest id win a tie.
        if (logits[static_cast<size_t>(v)] > logits[static_cast<size_t>(best)]) best = v;
      }
      tokens.push_back(best);
      if (best == config.eos_id) break;
      if (biaser) biaser->advance(best);
      current = best;
    }
  }
  // Must come before the word alignment, which reads the tokens from decoding.previous_tokens.
  // They are also the draft for the next pass on this line.
  previous_tokens = tokens;
  const std::string text = m.tokens_to_text(std::vector<int64_t>(tokens.begin(), tokens.end()));
  if (options.log_output_text) LARKSPUR_LOG("Streaming model transcribed text: '%s'", text.c_str());
  // The words are timed from the attention this decode left in the model, so before any
  // other decode runs.
  if (options.word_timestamps) align_streaming_words(decoding, line, count, segment_start);
  return sanitize_text(text.c_str());
}

// Called with keyterm_mutex held, right after the decode whose attention it reads.
void Transcriber::align_streaming_words(const StreamingDecoding& decoding, TranscriberLine& line,
                                        size_t count, float segment_start) {
  const std::vector<int> tokens(decoding.previous_tokens.begin(), decoding.previous_tokens.end());
  std::vector<TranscriberWord> words =
      align_decoded_words(*streaming_model, tokens, static_cast<float>(count) / 16000.0f);
  if (words.empty()) return;
  // align_decoded_words counts from the start of the segment, so its times are moved to stream
  // time here.
  for (TranscriberWord& word : words) {
    word.start += segment_start;
    word.end += segment_start;
  }
  line.words = std::move(words);
}

// Combines what the matcher makes of the text with an optional guess from the audio, and rewrites
// the line's text in place when the fusion changes it. Returns whether it did; a line without text
// is left alone.
bool Transcriber::apply_spelling_fusion(TranscriberLine& line) {
  if (!line.text) return false;
  const SpellingMatch match = spelling_matcher.classify(*line.text);
  std::optional<std::string> prediction;
  // With no spelling model, no audio on the line or a failed prediction, `prediction` stays empty
  // and the fusion works from the text match alone.
  if (spelling_model && !line.audio_data.empty()) {
    std::lock_guard<std::mutex> lock(spelling_mutex);
    std::string predicted;
    if (spelling_model->predict(line.audio_data.data(), line.audio_data.size(), 16000, &predicted) == 0) {
      prediction = std::move(predicted);
    }
  }
  SpellingFusion fused = fuse_default(*line.text, match, prediction, spelling_matcher);
  if (fused.changed) *line.text = std::move(fused.text);
  return fused.changed;
}

// Treats a whole recording as one start-to-stop run on a private stream, which is created on first
// use and kept for later calls. batch_mutex lets one call at a time use it. A null pointer is
// accepted only with a count of 0.
void Transcriber::transcribe_without_streaming(const float* audio, uint64_t count,
                                               int32_t sample_rate, uint32_t flags,
                                               transcript_t** out) {
  if (count != 0 && audio == nullptr) throw std::runtime_error("Audio data is null");
  if (sample_rate <= 0) throw std::runtime_error("Invalid sample rate: " + std::to_string(sample_rate));
  std::lock_guard<std::mutex> batch_lock(batch_mutex);
  if (!batch_stream) {
    batch_stream = std::make_unique<TranscriberStream>(make_detector().release(), -1,
                                                       options.save_input_wav_path);
    std::lock_guard<std::mutex> lock(streams_mutex);  // make_decoding may share a context
    batch_stream->decoding = make_decoding();
  }
  TranscriberStream& stream = *batch_stream;
  if (!options.save_input_wav_path.empty()) {
    stream.save_audio_data_to_wav(audio, count, sample_rate);
    stream.save_audio_data_to_wav(nullptr, 0, 0);
  }
  {
    std::lock_guard<std::mutex> stream_lock(stream.mutex);
    stream.vad->start();
    {
      // The old lines go before copy_segments counts them, so every segment of this recording
      // counts as new. The lock ends with this block because copy_segments takes output.mutex
      // itself.
      std::lock_guard<std::mutex> output_lock(stream.output->mutex);
      stream.output->clear_lines_locked();
    }
    stream.vad->process_audio(audio, count, sample_rate);
    stream.vad->deactivate();
    copy_segments(*stream.vad, stream.segments, stream.segments_period, *stream.output,
                  stream.spare_segment_audio);
  }
  update_transcript_from_segments(stream.segments, stream, flags, out);
  // Speakers are worked out over the whole recording once the lines exist. `out` was set above and
  // points to the same transcript object that is updated here.
  if (speaker_diarizer) {
    const std::vector<SpeakerTurn> turns = speaker_diarizer->diarize(audio, count, sample_rate);
    apply_speaker_turns_to_lines(turns, stream.output.get());
    stream.output->update_transcript_from_lines();
  }
}

// Copies well-formed UTF-8 sequences and puts '?' in place of each byte that does not fit. A null
// pointer gives an empty string.
std::string Transcriber::sanitize_text(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  auto continuation = [&](size_t at) { return bytes[at] >= 0x80 && bytes[at] <= 0xBF; };
  while (bytes[i] != 0) {
    const unsigned char c = bytes[i];
    size_t extra = 0;
    if (c < 0x80) extra = 0;
    else if (c >= 0xC0 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2;
    else if (c >= 0xF0 && c <= 0xF7) extra = 3;
    else {
      out += '?';
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      // The test for the terminator comes first and ends the loop, so a sequence cut off at the
      // end of the text is never read past its zero byte.
      if (bytes[i + k] == 0 || !continuation(i + k)) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      out += '?';
      // Skips only the lead byte, so what follows is examined afresh: the byte 0xC3 followed by
      // "(" gives "?(", with the bracket kept.
      ++i;
      continue;
    }
    out.append(text + i, extra + 1);
    i += extra + 1;
  }
  return out;
}

}  // namespace larkspur
