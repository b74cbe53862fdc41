/*
 * Wraps the core's C entry points in C++ calls that take and return owned values. A typical call
 * looks up its slot in the function table, passes its arguments as C pointers, copies what the
 * core hands back, releases the core's buffers and only then checks the result code, so that an
 * exception cannot skip the release. The basic stream and transcription calls return the raw code
 * instead and leave the check to their caller. Models, streams and synthesizers live in the core
 * behind integer handles that callers obtain here, pass in again and free.
 */
#include "larkspur/voice/larkspur_api.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utf8.h"

namespace larkspur::voice {
namespace {

// Tells two causes of an empty slot apart: if the library as a whole is unavailable its reason is
// reported, otherwise the one entry point is named. Both carry code -1. Since the check is made at
// each use, a core that lacks some functions still serves the others.
template <typename F>
F need(const CoreFunctions& core, F slot, const char* entryPoint) {
  if (slot != nullptr) return slot;
  if (!core.unavailable.empty()) throw LarkspurError::custom("The speech library is not available: " + core.unavailable, -1);
  throw LarkspurError::custom(std::string(entryPoint) + " is not offered by this core", -1);
}

// Option pairs as the core reads them: null and 0 for none; the texts live as long as this.
class OptionPairs {
 public:
  explicit OptionPairs(const std::vector<TranscriberOption>& options) {
    for (const auto& o : options) names_.push_back(o.name);
    for (const auto& o : options) values_.push_back(o.value);
    // Pointers are taken only after both text vectors have stopped growing; a reallocation would
    // move short strings and leave earlier pointers dangling.
    for (size_t i = 0; i < options.size(); ++i) pairs_.push_back({names_[i].c_str(), values_[i].c_str()});
  }
  const larkspur_option_t* data() const { return pairs_.empty() ? nullptr : pairs_.data(); }
  uint64_t count() const { return pairs_.size(); }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> values_;
  std::vector<larkspur_option_t> pairs_;
};

// Null becomes an empty text. The result is a copy of its own, so callers may release the core's
// buffer right afterwards.
std::string text(const char* p) { return p ? repairUtf8(p) : std::string(); }

// to_chars ignores the locale, so the core gets a point and never a decimal comma, and it writes
// the shortest text that reads back as the same value: 0.5 gives "0.5".
std::string decimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

// Raw values 0 to 5 are accepted; 6 and above give none, so the cast cannot produce a value past
// that range.
std::optional<ModelArch> modelArchFromRaw(uint32_t raw) {
  if (raw > 5) return std::nullopt;
  return static_cast<ModelArch>(raw);
}

// The table is loaded on first use and shared from then on. A library that cannot be loaded does
// not fail here, but at the first call that needs one of its entry points.
const std::shared_ptr<const LarkspurAPI>& LarkspurAPI::shared() {
  static const std::shared_ptr<const LarkspurAPI> instance = std::make_shared<LarkspurAPI>(loadedCoreFunctions());
  return instance;
}

// The last parentheses call the function that need() returns; the other wrappers follow the same
// pattern.
int32_t LarkspurAPI::version() const { return need(core_, core_.getVersion, "larkspur_get_version")(); }

// Does not go through need(), because it words the message of another failure, which a missing
// entry point must not replace.
std::string LarkspurAPI::errorText(int32_t code) const {
  const char* t = core_.errorToString ? core_.errorToString(code) : nullptr;
  return t ? text(t) : "Unknown error";
}

void LarkspurAPI::freeTranscriber(int32_t handle) const {
  need(core_, core_.freeTranscriber, "larkspur_free_transcriber")(handle);
}

// The code is returned unchecked, and `out` receives the core's raw record, which lines() or
// changedLines() can convert.
int32_t LarkspurAPI::transcribeWithoutStreaming(int32_t handle, const float* samples, uint64_t count, int32_t rate,
                                                uint32_t flags, transcript_t** out) const {
  return need(core_, core_.transcribeWithoutStreaming, "larkspur_transcribe_without_streaming")(handle, samples, count, rate,
                                                                                           flags, out);
}

int32_t LarkspurAPI::createStream(int32_t handle, uint32_t flags) const {
  return need(core_, core_.createStream, "larkspur_create_stream")(handle, flags);
}

int32_t LarkspurAPI::freeStream(int32_t handle, int32_t stream) const {
  return need(core_, core_.freeStream, "larkspur_free_stream")(handle, stream);
}

int32_t LarkspurAPI::startStream(int32_t handle, int32_t stream) const {
  return need(core_, core_.startStream, "larkspur_start_stream")(handle, stream);
}

int32_t LarkspurAPI::stopStream(int32_t handle, int32_t stream) const {
  return need(core_, core_.stopStream, "larkspur_stop_stream")(handle, stream);
}

int32_t LarkspurAPI::addAudio(int32_t handle, int32_t stream, const float* samples, uint64_t count, int32_t rate,
                              uint32_t flags) const {
  return need(core_, core_.addAudioToStream, "larkspur_transcribe_add_audio_to_stream")(handle, stream, samples, count, rate,
                                                                                  flags);
}

int32_t LarkspurAPI::transcribeStream(int32_t handle, int32_t stream, uint32_t flags, transcript_t** out) const {
  return need(core_, core_.transcribeStream, "larkspur_transcribe_stream")(handle, stream, flags, out);
}

int32_t LarkspurAPI::loadTranscriber(const std::string& modelPath, ModelArch arch,
                                     const std::optional<std::vector<TranscriberOption>>& options,
                                     int32_t version) const {
  // An absent list reaches the core just as an empty one does. The pairs sit in a named local
  // because the core reads their pointers during the call below.
  const OptionPairs pairs(options.value_or(std::vector<TranscriberOption>{}));
  const int32_t result = need(core_, core_.loadTranscriberFromFiles, "larkspur_load_transcriber_from_files")(
      modelPath.c_str(), rawValue(arch), pairs.data(), pairs.count(), version);
  // Negative results are errors; everything else is the handle, so 0 is a valid one. The code
  // travels in the exception along with the core's message.
  if (result < 0) throw LarkspurError::custom("Failed to load transcriber: " + errorText(result), result);
  return result;
}

// The terms go over as one text and are not split here. Success returns nothing, so failure is
// seen only as the exception.
void LarkspurAPI::setKeyterms(int32_t handle, const std::string& keyterms) const {
  const int32_t result = need(core_, core_.setKeyterms, "larkspur_transcriber_set_keyterms")(handle, keyterms.c_str());
  if (result < 0) throw LarkspurError::custom("Failed to set key terms: " + errorText(result), result);
}

void LarkspurAPI::setContext(int32_t handle, const std::string& context, int32_t maxTerms) const {
  const int32_t result = need(core_, core_.setContext, "larkspur_transcriber_set_context")(handle, context.c_str(), maxTerms);
  if (result < 0) throw LarkspurError::custom("Failed to set context: " + errorText(result), result);
}

namespace {

// Any one of these four flags is enough. is_complete is not among them, so completion by itself
// does not make a line count as changed.
bool changedInPass(const transcript_line_t& in) {
  return in.is_new != 0 || in.is_updated != 0 || in.has_text_changed != 0 || in.has_speaker_changed != 0;
}

// The record's lines, or only those that `keep` accepts, converted in order.
template <typename Keep>
std::vector<TranscriptLine> convertLines(const transcript_t* transcript, Keep keep) {
  std::vector<TranscriptLine> out;
  // A null record, a count of 0 and a null array all give an empty list.
  if (transcript == nullptr || transcript->line_count == 0 || transcript->lines == nullptr) return out;
  for (uint64_t i = 0; i < transcript->line_count; ++i) {
    // The filter sees the raw line, so a rejected one costs no copying of text, words or audio.
    if (keep(transcript->lines[i])) out.push_back(LarkspurAPI::line(transcript->lines[i]));
  }
  return out;
}

}  // namespace

std::vector<TranscriptLine> LarkspurAPI::lines(const transcript_t* transcript) {
  return convertLines(transcript, [](const transcript_line_t&) { return true; });
}

std::vector<TranscriptLine> LarkspurAPI::changedLines(const transcript_t* transcript) {
  return convertLines(transcript, changedInPass);
}

// Copies everything out of the record, so the result does not depend on the core's memory
// afterwards. The C flags are numbers, and any value but 0 counts as true.
TranscriptLine LarkspurAPI::line(const transcript_line_t& in) {
  TranscriptLine line;
  line.text = text(in.text);
  line.startTime = in.start_time;
  line.duration = in.duration;
  line.lineId = in.id;
  line.isComplete = in.is_complete != 0;
  line.isUpdated = in.is_updated != 0;
  line.isNew = in.is_new != 0;
  line.hasTextChanged = in.has_text_changed != 0;
  line.haveSpeakersChanged = in.has_speaker_changed != 0;
  // Without audio the field stays unset, which differs from an empty buffer. Longer audio is cut
  // to its first kMaxLineAudioSamples samples.
  if (in.audio_data != nullptr && in.audio_data_count > 0) {
    const uint64_t n = std::min(in.audio_data_count, kMaxLineAudioSamples);
    line.audioData.emplace(in.audio_data, in.audio_data + n);
  }
  if (in.words != nullptr && in.word_count != 0) {
    line.words.reserve(in.word_count);
    for (uint64_t w = 0; w < in.word_count; ++w) {
      const transcript_word_t& word = in.words[w];
      // Filled by position, so the order here must match that of the C++ type; the same holds for
      // the speaker spans below.
      line.words.push_back({text(word.text), word.start, word.end, word.confidence});
    }
  }
  if (in.speaker_spans != nullptr && in.speaker_span_count != 0) {
    line.speakerSpans.reserve(in.speaker_span_count);
    for (uint64_t s = 0; s < in.speaker_span_count; ++s) {
      const transcript_span_t& span = in.speaker_spans[s];
      line.speakerSpans.push_back(
          {span.start_time, span.duration, span.speaker_id, span.speaker_index, span.start_char, span.end_char});
    }
  }
  line.lastTranscriptionLatencyMs = in.last_transcription_latency_ms;
  return line;
}

namespace {

// Takes a text the core allocated for the caller: copies it and releases it.
std::optional<std::string> takeText(const CoreFunctions& core, char* p) {
  // No text at all is kept apart from an empty one, so that callManifest() puts its fallback only
  // in place of the former.
  if (p == nullptr) return std::nullopt;
  std::string copy = text(p);
  // The core's own release function comes first, because memory should return to the allocator it
  // came from; free() serves a core without that entry point.
  if (core.freeBuffer) {
    core.freeBuffer(p);
  } else {
    std::free(p);
  }
  return copy;
}

using ManifestEntry = int32_t (*)(const char*, const larkspur_option_t*, uint64_t, char**);

// Common path of the dependency and voice queries whose entry points share one signature. The
// fallback stands in when the core succeeds but writes no text; it does not hide an error code,
// which is checked first.
std::string callManifest(const CoreFunctions& core, ManifestEntry entry, const char* entryName, const char* name,
                         const std::vector<TranscriberOption>& options, const std::string& fallback) {
  const OptionPairs pairs(options);
  char* out = nullptr;
  const int32_t result = need(core, entry, entryName)(name, pairs.data(), pairs.count(), &out);
  // Taken over before the check, which may throw, so a buffer written by a failing call is
  // released as well.
  std::optional<std::string> taken = takeText(core, out);
  checkError(result);
  return taken.value_or(fallback);
}

}  // namespace

// An absent language is passed as null and an empty one as an empty text, so the two stay distinct
// for the core.
std::string LarkspurAPI::sttDependencies(const std::optional<std::string>& language,
                                         const std::vector<TranscriberOption>& options,
                                         const std::string& fallback) const {
  return callManifest(core_, core_.getSttDependencies, "larkspur_get_stt_dependencies",
                      language ? language->c_str() : nullptr, options, fallback);
}

std::string LarkspurAPI::embeddingDependencies(const std::string& modelName, const std::vector<TranscriberOption>& options,
                                               const std::string& fallback) const {
  return callManifest(core_, core_.getEmbeddingDependencies, "larkspur_get_embedding_dependencies", modelName.c_str(),
                      options, fallback);
}

std::string LarkspurAPI::g2pDependencies(const std::string& language, const std::vector<TranscriberOption>& options,
                                         const std::string& fallback) const {
  return callManifest(core_, core_.getG2pDependencies, "larkspur_get_g2p_dependencies", language.c_str(), options,
                      fallback);
}

// This entry point takes neither a name nor options and so does not fit callManifest(); the same
// order of taking the text and then checking is repeated here. Success without text gives an empty
// JSON object.
std::string LarkspurAPI::diarizationDependencies() const {
  char* out = nullptr;
  const int32_t result = need(core_, core_.getDiarizationDependencies, "larkspur_get_diarization_dependencies")(&out);
  std::optional<std::string> taken = takeText(core_, out);
  checkError(result);
  return taken.value_or("{}");
}

// Without text the answer is an empty JSON array here but an empty object in ttsVoices(); whoever
// parses them must expect the different shapes.
std::string LarkspurAPI::ttsDependencies(const std::string& languages, const std::vector<TranscriberOption>& options) const {
  return callManifest(core_, core_.getTtsDependencies, "larkspur_get_tts_dependencies", languages.c_str(), options, "[]");
}

std::string LarkspurAPI::ttsVoices(const std::string& languages, const std::vector<TranscriberOption>& options) const {
  return callManifest(core_, core_.getTtsVoices, "larkspur_get_tts_voices", languages.c_str(), options, "{}");
}

// The core answers with a JSON array of texts, which is unpacked in order. Missing text or
// unusable JSON gives an empty list, while an error code goes to checkError(). An empty language
// is sent as null.
std::vector<std::string> LarkspurAPI::splitUtterances(const std::string& textToSplit, const std::string& language,
                                                      const std::vector<TranscriberOption>& options) const {
  const OptionPairs pairs(options);
  char* out = nullptr;
  const int32_t result = need(core_, core_.ttsSplitUtterances, "larkspur_tts_split_utterances")(
      language.empty() ? nullptr : language.c_str(), textToSplit.c_str(), pairs.data(), pairs.count(), &out);
  std::optional<std::string> taken = takeText(core_, out);
  checkError(result);
  std::vector<std::string> utterances;
  if (!taken) return utterances;
  // With exceptions turned off, malformed text yields a discarded value, which is not an array and
  // so ends at the next test.
  const nlohmann::json parsed = nlohmann::json::parse(*taken, nullptr, false);
  if (!parsed.is_array()) return utterances;
  for (const auto& item : parsed) {
    // One item that is not a string voids the whole list, so callers do not get part of it:
    // ["Hi.", 3] gives an empty list.
    if (!item.is_string()) return {};
    utterances.push_back(item.get<std::string>());
  }
  return utterances;
}

// The returned handle names the synthesizer in the later calls, and freeTTSSynthesizer() takes it
// back.
int32_t LarkspurAPI::createTTSSynthesizer(const std::string& language, const std::vector<TranscriberOption>& options) const {
  const OptionPairs pairs(options);
  const int32_t result = need(core_, core_.createTtsSynthesizerFromFiles, "larkspur_create_tts_synthesizer_from_files")(
      language.c_str(), nullptr, 0, pairs.data(), pairs.count(), 30000);
  if (result < 0) throw LarkspurError::custom("Failed to create TTS synthesizer: " + errorText(result), result);
  return result;
}

int32_t LarkspurAPI::createTTSSynthesizerFromMemory(const std::string& language, const std::vector<std::string>& names,
                                                    const std::vector<const uint8_t*>& data,
                                                    const std::vector<uint64_t>& sizes,
                                                    const std::vector<TranscriberOption>& options) const {
  // The lists are parallel, entry i of each describing one file. Only one count goes to the core,
  // so a shorter list would be read past its end.
  if (names.size() != data.size() || names.size() != sizes.size())
    throw LarkspurError::invalidArgument("File names, data and sizes differ in count: " + std::to_string(names.size()) +
                                         ", " + std::to_string(data.size()) + ", " + std::to_string(sizes.size()));
  auto entry = need(core_, core_.createTtsSynthesizerFromMemory, "larkspur_create_tts_synthesizer_from_memory");
  std::vector<const char*> namePointers;
  // These pointers borrow from the caller's names, and the file data is passed without a copy, so
  // both must stay alive and unchanged until the entry point returns.
  for (const auto& n : names) namePointers.push_back(n.c_str());
  const OptionPairs pairs(options);
  const int32_t result = entry(language.c_str(), namePointers.data(), names.size(), data.data(), sizes.data(),
                               pairs.data(), pairs.count(), 30000);
  if (result < 0)
    throw LarkspurError::custom("Failed to create TTS synthesizer from memory: " + errorText(result), result);
  return result;
}

int32_t LarkspurAPI::createEmbeddingModel(const std::string& path, uint32_t arch, const std::string& variant) const {
  const int32_t result =
      need(core_, core_.createEmbeddingModel, "larkspur_create_embedding_model")(path.c_str(), arch, variant.c_str());
  if (result < 0) throw LarkspurError::custom("Failed to create embedding model: " + errorText(result), result);
  return result;
}

std::vector<float> LarkspurAPI::calculateEmbedding(int32_t handle, const std::string& textToEmbed) const {
  float* values = nullptr;
  uint64_t count = 0;
  const int32_t result =
      need(core_, core_.calculateEmbedding, "larkspur_calculate_embedding")(handle, textToEmbed.c_str(), &values, &count, nullptr);
  std::vector<float> copy;
  // Copied and released even if the call failed, because the check comes afterwards.
  if (values != nullptr) {
    copy.assign(values, values + count);
    // Embeddings have a release function of their own, separate from the one for texts.
    if (core_.freeEmbedding) {
      core_.freeEmbedding(values);
    } else {
      std::free(values);
    }
  }
  checkError(result);
  return copy;
}

float LarkspurAPI::embeddingDistance(int32_t handle, const std::vector<float>& a, const std::vector<float>& b) const {
  // The core gets a single count for both vectors, so unequal sizes would make it read past the
  // shorter one. Sizes 3 and 2 throw "Embedding sizes differ: 3 vs 2" with code -3 before the core
  // is called; two empty vectors are refused too.
  if (a.size() != b.size() || a.empty())
    throw LarkspurError::custom("Embedding sizes differ: " + std::to_string(a.size()) + " vs " + std::to_string(b.size()),
                                -3);
  float distance = 0;
  checkError(need(core_, core_.calculateEmbeddingDistance, "larkspur_calculate_embedding_distance")(handle, a.data(), b.data(),
                                                                                             a.size(), &distance));
  return distance;
}

// Throws if the core lacks the entry point, which is why EmbeddingModel::close() catches around
// it.
void LarkspurAPI::freeEmbeddingModel(int32_t handle) const {
  need(core_, core_.freeEmbeddingModel, "larkspur_free_embedding_model")(handle);
}

namespace {

using SpeechEntry = int32_t (*)(int32_t, const char*, const larkspur_option_t*, uint64_t, float**, uint64_t*, int32_t*);

// Shared by text and phoneme input, whose entry points have the same signature. Callers resolve
// the slot through need() first, so `entry` is not null here.
SpeechSamples callSpeech(SpeechEntry entry, int32_t handle, const std::string& input,
                         const std::vector<TranscriberOption>& options) {
  const OptionPairs pairs(options);
  float* samples = nullptr;
  uint64_t count = 0;
  int32_t rate = 0;
  const int32_t result = entry(handle, input.c_str(), pairs.data(), pairs.count(), &samples, &count, &rate);
  SpeechSamples out;
  // A null buffer with a good result gives no samples but still reports the rate. A buffer that
  // was written is released before the check can throw.
  if (samples != nullptr) {
    out.samples.assign(samples, samples + count);
    std::free(samples);
  }
  checkError(result);
  out.sampleRate = rate;
  return out;
}

}  // namespace

SpeechSamples LarkspurAPI::textToSpeech(int32_t handle, const std::string& input,
                                        const std::vector<TranscriberOption>& options) const {
  return callSpeech(need(core_, core_.textToSpeech, "larkspur_text_to_speech"), handle, input, options);
}

SpeechSamples LarkspurAPI::phonemesToSpeech(int32_t handle, const std::string& phonemes,
                                            const std::vector<TranscriberOption>& options) const {
  return callSpeech(need(core_, core_.phonemesToSpeech, "larkspur_phonemes_to_speech"), handle, phonemes, options);
}

TTSNextChunk LarkspurAPI::ttsNextChunk(int32_t handle) const {
  const CoreTTSChunk* chunk = nullptr;
  const int32_t result = need(core_, core_.ttsNextChunk, "larkspur_tts_next_chunk")(handle, 0, &chunk);
  checkError(result);
  // Codes that pass the check still have meanings: 2 ends the stream and 3 reports cancellation.
  // Only 0 with a chunk carries audio; 0 with a null chunk, or another code, means nothing is
  // ready yet and the caller can ask again.
  if (result == 2) return TTSNoChunk::endOfStream;
  if (result == 3) return TTSNoChunk::cancelled;
  if (result != 0 || chunk == nullptr) return TTSNoChunk::notYetBuffered;
  TTSChunk out;
  // The chunk is read through a const pointer and not released here, unlike the buffers other
  // calls take over. Samples and text are copied, so the result holds no pointer into it.
  if (chunk->samples != nullptr) out.samples.assign(chunk->samples, chunk->samples + chunk->sampleCount);
  out.sampleRate = chunk->sampleRate;
  out.text = text(chunk->text);
  out.utteranceId = chunk->utteranceId;
  out.isFinal = chunk->isFinal != 0;
  return out;
}

SpeechClip LarkspurAPI::extractSpeechClip(const std::vector<float>& audio, int32_t sampleRate, int32_t synthesizer,
                                          double clipDurationSeconds, double minimumSpeechSeconds) const {
  auto entry = need(core_, core_.extractSpeechClip, "larkspur_extract_speech_clip");
  const OptionPairs pairs({{"clip_duration_seconds", decimal(clipDurationSeconds)},
                           {"minimum_speech_seconds", decimal(minimumSpeechSeconds)}});
  // Zeroed so that a call failing before it fills the record leaves null pointers and found at 0,
  // and the copying and releasing below then have nothing to do.
  CoreSpeechClip record{};
  const int32_t result = entry(audio.data(), audio.size(), sampleRate, synthesizer, pairs.data(), pairs.count(), &record);
  // The record is read and released before its result code is looked at, since its buffers must go
  // back either way; on an error this copy is simply dropped.
  SpeechClip out;
  out.found = record.found != 0;
  std::copy(std::begin(record.clipTiming), std::end(record.clipTiming), std::begin(out.clipTiming));
  // Samples are kept only when a clip was found, though the buffer is released in both cases.
  if (record.found != 0 && record.samples != nullptr) out.samples.assign(record.samples, record.samples + record.sampleCount);
  out.transcript = text(record.transcript);
  // Two floats lie back to back in the timing bytes, the start first and the speech length right
  // after it. memcpy reads them without needing the array to be aligned for float.
  std::memcpy(&out.startSeconds, record.clipTiming, sizeof(float));
  std::memcpy(&out.speechSeconds, record.clipTiming + sizeof(float), sizeof(float));
  auto release = [&](void* p) {
    if (p == nullptr) return;
    if (core_.freeBuffer) {
      core_.freeBuffer(p);
    } else {
      std::free(p);
    }
  };
  // Only after everything above has been copied; from here on the record's pointers are dead.
  release(record.samples);
  release(record.transcript);
  checkError(result);
  return out;
}

void LarkspurAPI::freeTTSSynthesizer(int32_t handle) const {
  need(core_, core_.freeTtsSynthesizer, "larkspur_free_tts_synthesizer")(handle);
}

// Only acceptance of the text is reported here; audio is fetched separately through
// ttsNextChunk(). The text goes over as a C string without a length, so it ends at its first zero
// byte.
void LarkspurAPI::ttsPushText(int32_t handle, const std::string& pushed) const {
  checkError(need(core_, core_.ttsPushText, "larkspur_tts_push_text")(handle, pushed.c_str()));
}

void LarkspurAPI::ttsFlush(int32_t handle) const { checkError(need(core_, core_.ttsFlush, "larkspur_tts_flush")(handle)); }

void LarkspurAPI::ttsEndInput(int32_t handle) const {
  checkError(need(core_, core_.ttsEndInput, "larkspur_tts_end_input")(handle));
}

void LarkspurAPI::ttsCancel(int32_t handle) const { checkError(need(core_, core_.ttsCancel, "larkspur_tts_cancel")(handle)); }

// Hands back the core's number without checkError(), so an error code, if the core gives one,
// arrives the same way as a yes or no and is the caller's to tell apart.
int32_t LarkspurAPI::ttsIsStreaming(int32_t handle) const {
  return need(core_, core_.ttsIsStreaming, "larkspur_tts_is_streaming")(handle);
}

}  // namespace larkspur::voice
