/*
 * Turns text into audio samples, either in one call or as a streaming reply pulled chunk by chunk.
 * Both ways share one path: text is split into utterances, phonemes_of runs the G2P model and
 * decodes its scores, and run_synthesizer turns a slice of phoneme ids into samples with the
 * speaker vector fixed at construction. For streaming, push_text, flush and end_input fill a queue
 * in reply_, and next_chunk does the model work, one run per call. A mutex guards the reply state,
 * and one-shot calls are refused while a reply is active.
 */
#include "larkspur-synthesizer/speech_synthesizer.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "larkspur-synthesizer/synthesis_error.h"
#include "larkspur-synthesizer/utterance_splitter.h"
#include "larkspur-utils/file_information.h"
#include "silero-vad/resample.h"

namespace larkspur {
namespace {

constexpr int32_t kCloneEncoderRate = 16000;
constexpr double kMaxCloneSeconds = 300;
// Bounds the output of a run: 50 phonemes at 24000 Hz may give at most 50 * 2 * 24000 = 2400000
// samples.
constexpr double kMaxSecondsPerPhoneme = 2;
constexpr double kMaxOneShotSeconds = 1800;
// The G2P model may emit a few steps per grapheme, never more.
constexpr uint64_t kMaxStepsPerGrapheme = 4;

std::string g2p_path(const std::string& language, const char* file) { return "g2p/" + language + "/" + file; }

std::unique_ptr<SymbolVocabulary> vocabulary(const SynthesisFiles& files, const std::string& name) {
  const std::vector<uint8_t> bytes = files.read(name, kMaxTokenizerFileBytes);
  return std::make_unique<SymbolVocabulary>(bytes.data(), bytes.size(), name);
}

// The file name doubles as the prefix of the model's error messages. The order of `inputs` here is
// the order in which each later run call must pass its data.
std::unique_ptr<OnnxModel> model(const SynthesisFiles& files, const std::string& name, std::vector<TensorPort> inputs,
                                 std::vector<TensorPort> outputs) {
  return std::make_unique<OnnxModel>(name, files.read(name, kMaxModelFileBytes), std::move(inputs),
                                     std::move(outputs));
}

// Floats stored little-endian, as this machine stores them.
std::vector<float> floats_of(const std::vector<uint8_t>& bytes) {
  // The division drops trailing bytes that do not fill a float, so callers check the byte size
  // themselves.
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

bool all_finite(const std::vector<float>& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

void require_text(std::string_view text, size_t bound) {
  // The cheap length test comes first, so the UTF-8 scan never goes over more than `bound` bytes.
  // A text of exactly `bound` bytes passes.
  if (text.size() > bound)
    throw SynthesisInputError("the text is longer than " + std::to_string(bound) + " bytes");
  if (!is_valid_utf8(text)) throw SynthesisInputError("the text is not valid UTF-8");
}

// The clone audio, checked before anything of the set is loaded.
std::vector<float> clone_clip(const SynthesisFiles& files, const SynthesizerSettings& settings) {
  if (!files.in_memory(kCloneAudioFile))
    throw SynthesisInputError(std::string("the clone voice needs the in-memory file ") + kCloneAudioFile);
  const int32_t rate = settings.clone_sample_rate;
  // The range is checked before the rate is used to work out the size limit below.
  if (rate < 1 || rate > 384000) throw SynthesisInputError("the clone sample rate must be from 1 to 384000 Hz");
  // Five minutes in bytes at the clip's own rate: 300 * 16000 * 4 = 19200000 at 16 kHz.
  const uint64_t most = static_cast<uint64_t>(kMaxCloneSeconds * rate) * sizeof(float);
  const uint64_t size = files.memory_size(kCloneAudioFile);
  if (size == 0) throw SynthesisInputError("the clone audio is empty");
  if (size % sizeof(float) != 0) throw SynthesisInputError("the clone audio is not a whole number of floats");
  if (size > most) throw SynthesisInputError("the clone audio is longer than 5 minutes");
  std::vector<float> clip = floats_of(files.read(kCloneAudioFile, most));
  if (!all_finite(clip)) throw SynthesisInputError("the clone audio holds samples that are not finite");
  if (!is_valid_utf8(settings.clone_transcript) || settings.clone_transcript.size() > kMaxOneShotTextBytes)
    throw SynthesisInputError("the clone transcript is not valid UTF-8 text of at most 64 KiB");
  return clip;
}

}  // namespace

SpeechSynthesizer::SpeechSynthesizer(const SynthesizerSettings& settings, const SynthesisFiles& files) {
  // The language becomes part of the g2p file names and the voice part of a voices/ name, so both
  // are checked before any name is built from them.
  if (!is_plain_name(settings.language)) throw SynthesisInputError("the language must be a plain name such as \"en\"");
  if (settings.voice && !is_plain_name(*settings.voice))
    throw SynthesisInputError("the voice must be a plain name of letters, digits, \"-\" and \"_\"");
  std::vector<float> clip =
      settings.voice == std::optional<std::string>(kCloneVoice) ? clone_clip(files, settings) : std::vector<float>{};
  const std::vector<uint8_t> json = files.read("tts_config.json", kMaxConfigFileBytes);
  config_ = parse_tts_config(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  // The vocabularies, the G2P model and config_ must be in place before speaker_from_clone, which
  // calls phonemes_of on the transcript.
  graphemes_ = vocabulary(files, g2p_path(settings.language, "graphemes.bin"));
  phonemes_ = vocabulary(files, g2p_path(settings.language, "phonemes.bin"));
  g2p_ = model(files, g2p_path(settings.language, "g2p.ort"), {{"grapheme_ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2}},
               {{"phoneme_logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3}});
  synthesizer_ = model(files, "synthesizer.ort",
                       {{"phoneme_ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2},
                        {"speaker", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2}},
                       {{"audio", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2}});
  const std::string voice = settings.voice.value_or(config_.default_voice);
  if (voice == kCloneVoice) {
    // A set whose default voice is the clone voice needs the clone audio too.
    if (clip.empty()) clip = clone_clip(files, settings);
    speaker_ = speaker_from_clone(files, clip, settings);
    return;
  }
  const std::string name = "voices/" + voice + ".bin";
  const std::vector<uint8_t> bytes = files.read(name, uint64_t{4096} * sizeof(float));
  speaker_ = floats_of(bytes);
  // The size is compared in bytes because floats_of drops a partial float: with a speaker size of
  // 256, a file of 1027 bytes would still give 256 floats.
  if (bytes.size() != static_cast<size_t>(config_.speaker_size) * sizeof(float) || !all_finite(speaker_))
    throw std::runtime_error(name + " must hold " + std::to_string(config_.speaker_size) + " finite floats");
}

std::vector<float> SpeechSynthesizer::speaker_from_clone(const SynthesisFiles& files, const std::vector<float>& clip,
                                                         const SynthesizerSettings& settings) const {
  std::vector<int64_t> prompt;
  // The transcript takes the same path as spoken text, and the ids of its utterances are joined
  // into one prompt.
  for (const std::string& utterance : split_utterances(settings.clone_transcript)) {
    const std::vector<int64_t> ids = phonemes_of(utterance);
    prompt.insert(prompt.end(), ids.begin(), ids.end());
  }
  if (prompt.empty()) prompt.push_back(0);  // the blank: no words are known
  const std::vector<float> audio =
      resample_audio(clip, float(settings.clone_sample_rate), float(kCloneEncoderRate));
  if (audio.empty()) throw SynthesisInputError("the clone audio is shorter than one sample at 16 kHz");
  // Used once, so the encoder is local and is freed when this function returns.
  const auto encoder = model(files, "clone_encoder.ort",
                             {{"audio", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2},
                              {"prompt_phoneme_ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2}},
                             {{"speaker", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2}});
  auto out = encoder->run({{audio.data(), {1, static_cast<int64_t>(audio.size())}},
                           {prompt.data(), {1, static_cast<int64_t>(prompt.size())}}},
                          static_cast<uint64_t>(config_.speaker_size));
  const OnnxModel::Output& speaker = out.at(0);
  // The value limit alone is not enough: for a speaker size of 256, a [2, 128] output also holds
  // 256 values.
  if (speaker.shape != std::vector<int64_t>{1, config_.speaker_size})
    throw std::runtime_error("clone_encoder.ort: \"speaker\" must have the shape [1, " +
                             std::to_string(config_.speaker_size) + "]");
  return speaker.values;
}

// Lower-cases ASCII letters only, maps the text to grapheme ids while skipping what the vocabulary
// lacks, runs the G2P model and decodes its scores. An utterance with no known grapheme gives no
// phonemes, and the model is not run.
std::vector<int64_t> SpeechSynthesizer::phonemes_of(std::string_view utterance) const {
  std::string lowered(utterance);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<int64_t> graphemes;
  graphemes_->encode(lowered, true, graphemes, nullptr);
  if (graphemes.empty()) return {};
  const uint64_t vocabulary = phonemes_->size();
  // The fixed 16 gives short input some slack: 1 grapheme may give 20 steps, 10 graphemes 56. The
  // limit passed to run counts scores, so it is steps times vocabulary size.
  const uint64_t steps_bound = kMaxStepsPerGrapheme * graphemes.size() + 16;
  auto out = g2p_->run({{graphemes.data(), {1, static_cast<int64_t>(graphemes.size())}}}, steps_bound * vocabulary);
  const OnnxModel::Output& logits = out.at(0);
  // The rows below are found by stepping `vocabulary` floats at a time, and a column index is used
  // as a phoneme id, so the last dimension must match exactly.
  if (logits.shape[0] != 1 || static_cast<uint64_t>(logits.shape[2]) != vocabulary)
    throw std::runtime_error("g2p.ort: \"phoneme_logits\" must have the shape [1, T, " + std::to_string(vocabulary) +
                             "] for this phoneme vocabulary");
  std::vector<int64_t> phonemes;
  int64_t previous = -1;
  const size_t width = static_cast<size_t>(vocabulary);
  for (size_t t = 0; t < static_cast<size_t>(logits.shape[1]); ++t) {
    const float* row = logits.values.data() + t * width;
    size_t best = 0;
    for (size_t v = 1; v < width; ++v) {
      // The strict comparison keeps the lowest id on a tie.
      if (row[v] > row[best]) best = v;
    }
    const auto id = static_cast<int64_t>(best);
    // `previous` is updated on blanks as well, so a blank between two equal ids keeps both: best
    // ids 0 5 5 0 5 7 decode to 5 5 7.
    if (id != previous && id != 0) phonemes.push_back(id);
    previous = id;
  }
  return phonemes;
}

void SpeechSynthesizer::run_synthesizer(const int64_t* ids, size_t count, std::vector<float>& out) const {
  const auto max_samples = static_cast<uint64_t>(count * kMaxSecondsPerPhoneme * config_.sample_rate);
  // The samples are moved into the result and back, so gathering many runs copies nothing extra.
  // If the run throws, `out` has lost what it held; next_chunk clears its buffer before each run,
  // and the one-shot calls let the exception end them.
  std::vector<OnnxModel::Output> result(1);
  result[0].values = std::move(out);  // the run appends to what is there
  synthesizer_->run({{ids, {1, static_cast<int64_t>(count)}},
                     {speaker_.data(), {1, static_cast<int64_t>(speaker_.size())}}},
                    max_samples, result);
  out = std::move(result[0].values);
  if (result[0].shape[0] != 1) throw std::runtime_error("synthesizer.ort: \"audio\" must have the shape [1, S]");
}

void SpeechSynthesizer::synthesize_into(const std::vector<int64_t>& phonemes, std::vector<float>& out,
                                        size_t most) const {
  const auto run = static_cast<size_t>(config_.phonemes_per_run);
  for (size_t start = 0; start < phonemes.size(); start += run) {
    const size_t before = out.size();
    // The last run takes what is left: 250 phonemes at 100 per run go as 100, 100 and 50.
    run_synthesizer(phonemes.data() + start, std::min(run, phonemes.size() - start), out);
    // Tested on the whole of `out` after each run, so it covers earlier utterances too, and `out`
    // may pass the limit by one run before this throws.
    if (out.size() > most) throw std::runtime_error("the speech is longer than 30 minutes");
    // After the first run the rest is about as long per phoneme: room for it at once.
    if (start == 0 && phonemes.size() > run)
      out.reserve(before + (out.size() - before) * ((phonemes.size() + run - 1) / run));
  }
}

std::vector<float> SpeechSynthesizer::synthesize(const std::vector<int64_t>& phonemes) const {
  std::vector<float> out;
  synthesize_into(phonemes, out, one_shot_samples());
  return out;
}

size_t SpeechSynthesizer::one_shot_samples() const {
  return static_cast<size_t>(kMaxOneShotSeconds * config_.sample_rate);
}

std::vector<float> SpeechSynthesizer::text_to_speech(std::string_view text) {
  require_text(text, kMaxOneShotTextBytes);
  std::lock_guard lock(mutex_);
  // Checked under the lock, which is then held through the whole synthesis, so streaming calls
  // from other threads wait until it ends.
  if (reply_.active) throw SynthesisBusyError();
  std::vector<float> out;
  // All utterances append to one buffer, so the 30-minute limit applies to the text as a whole.
  for (const std::string& utterance : split_utterances(text)) synthesize_into(phonemes_of(utterance), out, one_shot_samples());
  return out;
}

std::vector<float> SpeechSynthesizer::phonemes_to_speech(std::string_view text) {
  require_text(text, kMaxOneShotTextBytes);
  std::vector<int64_t> ids;
  std::string unknown;
  // Unlike graphemes in phonemes_of, an unknown symbol here is an error, since the caller spelled
  // the phonemes out. Encoding needs no lock because the vocabulary does not change after
  // construction.
  if (!phonemes_->encode(text, false, ids, &unknown)) throw SynthesisInputError("unknown phoneme \"" + unknown + "\"");
  std::lock_guard lock(mutex_);
  if (reply_.active) throw SynthesisBusyError();
  return synthesize(ids);
}

void SpeechSynthesizer::push_text(std::string_view text) {
  require_text(text, kMaxPushedTextBytes);
  std::lock_guard lock(mutex_);
  // Taken now, it would never be spoken: the reply ends once what is queued is delivered.
  if (reply_.input_ended)
    throw SynthesisInputError("the reply's input has ended; push the next reply once this one has ended");
  // Any accepted push starts the reply, even one with empty text; from then on one-shot calls
  // throw until the reply ends or is cancelled.
  reply_.active = true;
  reply_.pending.append(text);
  for (std::string& utterance : take_complete_utterances(reply_.pending)) reply_.queued.push_back(std::move(utterance));
}

// The caller must hold mutex_, which cannot be locked twice by one thread; that is why flush and
// end_input share this helper. It queues everything pending, finished or not, and marks the reply
// active even if there was nothing to queue.
void SpeechSynthesizer::flush_locked() {
  reply_.active = true;
  for (std::string& utterance : split_utterances(reply_.pending)) reply_.queued.push_back(std::move(utterance));
  reply_.pending.clear();
}

void SpeechSynthesizer::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void SpeechSynthesizer::end_input() {
  std::lock_guard lock(mutex_);
  flush_locked();
  // Lets next_chunk report the end of the stream once the queue is empty, and makes push_text
  // refuse more text until then.
  reply_.input_ended = true;
}

void SpeechSynthesizer::cancel() {
  std::lock_guard lock(mutex_);
  // With no reply in flight nothing is recorded, so a stray cancel does not show up in a later
  // reply.
  if (!reply_.active) return;
  reply_ = Reply{};
  cancel_unreported_ = true;
}

bool SpeechSynthesizer::is_streaming() {
  std::lock_guard lock(mutex_);
  return reply_.active;
}

// Each call reports a state or delivers one run. It picks the next utterance only when none is
// being delivered, then runs the model while holding the lock, so pushes and cancels wait for the
// run to finish.
int32_t SpeechSynthesizer::next_chunk(const larkspur_tts_chunk_t** out) {
  std::lock_guard lock(mutex_);
  // A cancel is reported once and before anything else, so text pushed after the cancel is spoken
  // only after the caller has seen it.
  if (cancel_unreported_) {
    cancel_unreported_ = false;
    return LARKSPUR_TTS_CANCELLED;
  }
  if (!reply_.active) return LARKSPUR_TTS_NOT_READY;
  if (!reply_.delivering) {
    if (reply_.queued.empty()) {
      if (!reply_.input_ended) return LARKSPUR_TTS_NOT_READY;
      // Clears the whole state, so a new reply may start, and its utterance ids begin at 1 again.
      reply_ = Reply{};
      return LARKSPUR_TTS_END_OF_STREAM;
    }
    reply_.text = std::move(reply_.queued.front());
    reply_.queued.pop_front();
    reply_.id = reply_.next_id++;
    // The utterance has already left the queue and `delivering` is still false, so after a throw
    // the next call takes the following one.
    reply_.phonemes = phonemes_of(reply_.text);  // a failure drops the utterance
    reply_.next_run = 0;
    const auto run = static_cast<size_t>(config_.phonemes_per_run);
    // Rounds up: at 100 per run, 250 phonemes need 3 runs. An utterance without phonemes still
    // gets one, so its text arrives in a final chunk with no samples.
    reply_.runs = std::max<size_t>(1, (reply_.phonemes.size() + run - 1) / run);
    reply_.delivering = true;
  }
  const size_t run = static_cast<size_t>(config_.phonemes_per_run);
  const size_t start = reply_.next_run * run;
  const bool first = reply_.next_run == 0;
  const bool last = reply_.next_run + 1 >= reply_.runs;
  // A failed run below drops the rest of the utterance: the next request starts the next one.
  reply_.delivering = false;
  ++reply_.next_run;
  record_samples_.clear();
  if (start < reply_.phonemes.size())
    run_synthesizer(reply_.phonemes.data() + start, std::min(run, reply_.phonemes.size() - start), record_samples_);
  // Set only once the run has succeeded. After the last run it stays false, which sends the next
  // call back to the queue.
  reply_.delivering = !last;
  // The text goes with the first chunk of an utterance; later chunks carry an empty string, not
  // null.
  record_text_ = first ? reply_.text : std::string();
  // The record points into record_samples_ and record_text_, which the next delivered chunk
  // overwrites, so callers must copy what they want to keep.
  record_.samples = record_samples_.empty() ? nullptr : record_samples_.data();
  record_.sample_count = record_samples_.size();
  record_.sample_rate = config_.sample_rate;
  record_.text = record_text_.c_str();
  record_.utterance_id = reply_.id;
  record_.is_final = last ? 1 : 0;
  *out = &record_;
  return LARKSPUR_SUCCESS;
}

}  // namespace larkspur
