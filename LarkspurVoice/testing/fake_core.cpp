/*
 * Builds a table of C-style core functions whose answers come from the scripted fields of the one
 * live FakeCore, and which write what they were asked back into its recording fields. The lambdas
 * capture nothing, so those that need the script or the records reach them through
 * FakeCore::current(). A test therefore makes the FakeCore first, sets results and passes, hands
 * api() to the code under test and reads the records afterwards. Transcripts are built into
 * storage the fake owns, while buffers the caller must free come from malloc or strdup.
 */
#include "fake_core.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace larkspur::voice::testing {

// Owns everything the C records in `lines` point to. The transcript points into `lines`, and each
// line points into the other vectors, so all of them have to live and die together.
struct FakeCore::Storage {
  std::vector<std::string> texts;  // kept stable: reserved up front
  std::vector<std::vector<float>> audio;
  std::vector<std::vector<transcript_word_t>> words;
  std::vector<std::vector<transcript_span_t>> spans;
  std::vector<transcript_line_t> lines;
  transcript_t transcript{};
};

namespace {

// Set by the constructor and cleared by the destructor; the table's functions find their fake
// through it.
FakeCore* g_current = nullptr;

// Copies the options into strings, so the record outlives the caller's arrays. A null array gives
// an empty list whatever the count; callers that care note the null separately. Names and values
// must not be null, as each becomes a std::string.
std::vector<std::pair<std::string, std::string>> copyOptions(const larkspur_option_t* options, uint64_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (uint64_t i = 0; options && i < count; ++i) out.emplace_back(options[i].name, options[i].value);
  return out;
}

// Turns scripted lines into the C records a pass hands out. The returned pointer belongs to
// core.storage and dies when the next build() replaces it.
transcript_t* build(FakeCore& core, const std::vector<FakeLine>& script) {
  core.storage = std::make_unique<FakeCore::Storage>();
  FakeCore::Storage& s = *core.storage;
  size_t textCount = 0;
  // An upper bound: one text for the line plus one for each word. A line with three words counts
  // 4, even if some of those texts are absent.
  for (const FakeLine& l : script) textCount += 1 + l.words.size();
  // Without this, a growing vector would move its strings, and the c_str() of a short string, kept
  // inside the string object itself, would dangle in records already filled.
  s.texts.reserve(textCount);
  s.audio.reserve(script.size());
  s.words.reserve(script.size());
  s.spans.reserve(script.size());
  for (const FakeLine& l : script) {
    transcript_line_t line{};
    if (l.text) {
      s.texts.push_back(*l.text);
      line.text = s.texts.back().c_str();
    }
    // With a pointer asked for, at least one sample is allocated, so audioCount 0 still gives a
    // non-null pointer with count 0. Without one nothing is allocated, yet the count below is
    // reported as scripted, so a huge count costs no memory.
    s.audio.emplace_back(l.hasAudioPointer ? std::max<uint64_t>(l.audioCount, 1) : 0, 0.25f);
    if (l.hasAudioPointer) line.audio_data = s.audio.back().data();
    line.audio_data_count = l.audioCount;
    line.start_time = l.startTime;
    line.duration = l.duration;
    line.id = l.id;
    line.is_complete = l.isComplete;
    line.is_updated = l.isUpdated;
    line.is_new = l.isNew;
    line.has_text_changed = l.hasTextChanged;
    line.has_speaker_changed = l.hasSpeakerChanged;
    s.words.emplace_back();
    for (size_t w = 0; w < l.words.size(); ++w) {
      // Timing follows from the index: the third word, w = 2, gets 2.0 and 2.5. An absent word
      // keeps its null text but still takes its place in the list.
      transcript_word_t word{nullptr, float(w), float(w) + 0.5f, 0.9f};
      if (l.words[w]) {
        s.texts.push_back(*l.words[w]);
        word.text = s.texts.back().c_str();
      }
      s.words.back().push_back(word);
    }
    // A line without words keeps the null pointer and zero count from its value initialisation;
    // the spans below follow the same rule.
    if (!s.words.back().empty()) {
      line.words = s.words.back().data();
      line.word_count = s.words.back().size();
    }
    s.spans.push_back(l.spans);
    if (!s.spans.back().empty()) {
      line.speaker_spans = s.spans.back().data();
      line.speaker_span_count = s.spans.back().size();
    }
    line.last_transcription_latency_ms = l.latencyMs;
    s.lines.push_back(line);
  }
  // Taken only after the loop, since `lines` is not reserved and may move while it grows.
  s.transcript.lines = s.lines.empty() ? nullptr : s.lines.data();
  s.transcript.line_count = s.lines.size();
  return &s.transcript;
}

// Shared by the functions that return text. The call is recorded before the script is looked up,
// so an unscripted entry is still seen by the test and then fails with -1. A later call to the
// same entry replaces the record.
int32_t handOut(const char* entry, const char* name, const larkspur_option_t* options, uint64_t count, char** out) {
  FakeCore& c = FakeCore::current();
  ManifestCall call;
  if (name) call.name = name;
  call.optionsNull = options == nullptr;
  call.options = copyOptions(options, count);
  c.manifestCalls[entry] = call;
  const auto it = c.manifests.find(entry);
  if (it == c.manifests.end()) return -1;
  // The text is handed out even beside a negative code, and `*out` is left untouched when no text
  // is scripted. strdup matches the std::free in freeBuffer.
  if (it->second.second) *out = strdup(it->second.second->c_str());
  return it->second.first;
}

CoreFunctions fakeTable() {
  CoreFunctions f;
  f.getVersion = [] { return int32_t{30000}; };
  f.errorToString = [](int32_t code) -> const char* {
    switch (code) {
      case -2: return "Invalid handle";
      case -3: return "Invalid argument";
      // A null message on purpose, so that callers can be tested with a code that has no text.
      case -9: return nullptr;
      default: return "Unknown error";
    }
  };
  f.freeBuffer = [](void* p) { std::free(p); };
  f.loadTranscriberFromFiles = [](const char* path, uint32_t arch, const larkspur_option_t* options, uint64_t count,
                                  int32_t version) {
    FakeCore& c = FakeCore::current();
    ++c.loads;
    c.loadPath = path ? path : "";
    c.loadArch = arch;
    c.loadVersion = version;
    c.loadOptionsNull = options == nullptr;
    c.loadOptions = copyOptions(options, count);
    return c.loadResult;
  };
  f.freeTranscriber = [](int32_t h) { FakeCore::current().freedTranscribers.push_back(h); };
  // A negative batchResult returns before the queue is touched, so the scripted pass stays for the
  // next call. transcribeStream differs: there a refused pass uses up its lines.
  f.transcribeWithoutStreaming = [](int32_t, const float*, uint64_t, int32_t, uint32_t flags, transcript_t** out) {
    FakeCore& c = FakeCore::current();
    c.passFlags.push_back(flags);
    if (c.batchResult < 0) return c.batchResult;
    std::vector<FakeLine> lines;
    if (!c.passes.empty()) {
      lines = std::move(c.passes.front());
      c.passes.pop_front();
    }
    *out = c.nullTranscript ? nullptr : build(c, lines);
    return 0;
  };
  f.createStream = [](int32_t, uint32_t flags) {
    FakeCore& c = FakeCore::current();
    c.createFlags.push_back(flags);
    int32_t result = c.createStreamResult;
    // Queued results go first: with {-1, 8} queued and the default of 7, three calls return -1, 8
    // and 7, and only 8 and 7 are recorded as created.
    if (!c.createStreamResults.empty()) {
      result = c.createStreamResults.front();
      c.createStreamResults.pop_front();
    }
    if (result >= 0) c.createdStreams.push_back(result);
    return result;
  };
  f.freeStream = [](int32_t, int32_t s) {
    FakeCore& c = FakeCore::current();
    c.freedStreams.push_back(s);
    return c.freeStreamResult;
  };
  f.startStream = [](int32_t, int32_t) { return FakeCore::current().startResult; };
  f.stopStream = [](int32_t, int32_t) { return FakeCore::current().stopResult; };
  f.setKeyterms = [](int32_t, const char* terms) {
    FakeCore& c = FakeCore::current();
    c.keyterms.push_back(terms);
    return c.keytermsResult;
  };
  f.setContext = [](int32_t, const char* context, int32_t maxTerms) {
    FakeCore& c = FakeCore::current();
    c.contexts.emplace_back(context, maxTerms);
    return c.contextResult;
  };
  // Calls and rates are recorded for refused audio too, but samplesAdded grows only when the audio
  // is accepted.
  f.addAudioToStream = [](int32_t, int32_t, const float*, uint64_t count, int32_t rate, uint32_t) {
    FakeCore& c = FakeCore::current();
    ++c.addAudioCalls;
    c.addAudioRates.push_back(rate);
    if (c.addAudioResult < 0) return c.addAudioResult;
    c.samplesAdded += count;
    return 0;
  };
  // Takes one entry from each queue per call, which keeps results and lines in step. With results
  // {-5, 0} and passes {A, B}, the first call returns -5 and drops A, and the second reports B.
  f.transcribeStream = [](int32_t, int32_t, uint32_t flags, transcript_t** out) {
    FakeCore& c = FakeCore::current();
    c.passFlags.push_back(flags);
    int32_t result = 0;
    if (!c.passResults.empty()) {
      result = c.passResults.front();
      c.passResults.pop_front();
    }
    std::vector<FakeLine> lines;
    if (!c.passes.empty()) {
      lines = std::move(c.passes.front());
      c.passes.pop_front();
    }
    // Returns before build(), so a refused pass leaves the previous transcript's storage alive.
    if (result < 0) return result;
    *out = c.nullTranscript ? nullptr : build(c, lines);
    return 0;
  };
  f.getSttDependencies = [](const char* n, const larkspur_option_t* o, uint64_t k, char** out) {
    return handOut("stt", n, o, k, out);
  };
  f.getTtsDependencies = [](const char* n, const larkspur_option_t* o, uint64_t k, char** out) {
    return handOut("tts", n, o, k, out);
  };
  f.getEmbeddingDependencies = [](const char* n, const larkspur_option_t* o, uint64_t k, char** out) {
    return handOut("embedding", n, o, k, out);
  };
  f.getG2pDependencies = [](const char* n, const larkspur_option_t* o, uint64_t k, char** out) {
    return handOut("g2p", n, o, k, out);
  };
  f.getDiarizationDependencies = [](char** out) { return handOut("diarization", nullptr, nullptr, 0, out); };
  f.getTtsVoices = [](const char* n, const larkspur_option_t* o, uint64_t k, char** out) {
    return handOut("voices", n, o, k, out);
  };
  f.ttsSplitUtterances = [](const char* language, const char* text, const larkspur_option_t* o, uint64_t k, char** out) {
    const int32_t r = handOut("split", language, o, k, out);
    // Has to follow handOut(), which overwrites the "split" record; added earlier, the text would
    // be lost.
    FakeCore::current().manifestCalls["split"].options.emplace_back("<text>", text);
    return r;
  };
  f.createTtsSynthesizerFromFiles = [](const char* language, const char* const* files, uint64_t count,
                                       const larkspur_option_t* o, uint64_t k, int32_t version) {
    FakeCore& c = FakeCore::current();
    ++c.synthesizerCalls;
    ManifestCall call;
    call.name = language;
    call.optionsNull = o == nullptr;
    call.options = copyOptions(o, k);
    // Packs pointer presence and count into one value: a non-null array of three files reads
    // "1/3", a null one with count 0 reads "0/0".
    call.options.emplace_back("<files>", std::to_string(files == nullptr ? 0 : 1) + "/" + std::to_string(count));
    call.options.emplace_back("<version>", std::to_string(version));
    c.manifestCalls["synth"] = call;
    return c.synthesizerResult;
  };
  f.createTtsSynthesizerFromMemory = [](const char* language, const char* const* names, uint64_t count,
                                        const uint8_t* const* data, const uint64_t* sizes, const larkspur_option_t* o,
                                        uint64_t k, int32_t) {
    FakeCore& c = FakeCore::current();
    ++c.synthesizerCalls;
    ManifestCall call;
    call.name = language;
    call.optionsNull = o == nullptr;
    call.options = copyOptions(o, k);
    // Each file is recorded as an option with its name and content. The string is built with an
    // explicit size, so zero bytes inside the data are kept.
    for (uint64_t i = 0; i < count; ++i)
      call.options.emplace_back(names[i], std::string(reinterpret_cast<const char*>(data[i]), sizes[i]));
    c.manifestCalls["synth-memory"] = call;
    return c.cloneSynthesizerResult;
  };
  f.freeTtsSynthesizer = [](int32_t h) { FakeCore::current().freedSynthesizers.push_back(h); };
  f.createEmbeddingModel = [](const char*, uint32_t, const char*) { return int32_t{-7}; };
  f.calculateEmbedding = [](int32_t, const char*, float** out, uint64_t* count, void* reserved) {
    // Refuses a non-null reserved argument, so a caller that passes something there gets -3 and no
    // buffer.
    if (reserved != nullptr) return int32_t{-3};
    *out = static_cast<float*>(std::malloc(3 * sizeof(float)));
    (*out)[0] = 1, (*out)[1] = 2, (*out)[2] = 3;
    *count = 3;
    return int32_t{0};
  };
  f.freeEmbedding = [](float* p) { std::free(p); };
  f.freeEmbeddingModel = [](int32_t) {};
  // The distance is simply the element count, 3 for two vectors of three, which shows the test
  // what length was passed on.
  f.calculateEmbeddingDistance = [](int32_t, const float*, const float*, uint64_t n, float* out) {
    ++FakeCore::current().embeddingDistanceCalls;
    *out = static_cast<float>(n);
    return int32_t{0};
  };
  f.textToSpeech = [](int32_t, const char*, const larkspur_option_t*, uint64_t, float** out, uint64_t* count,
                      int32_t* rate) {
    *out = static_cast<float*>(std::malloc(2 * sizeof(float)));
    (*out)[0] = 0.5f, (*out)[1] = -0.5f;
    *count = 2;
    *rate = 22050;
    return int32_t{0};
  };
  f.phonemesToSpeech = [](int32_t, const char*, const larkspur_option_t*, uint64_t, float**, uint64_t*, int32_t*) {
    return int32_t{-4};
  };
  f.ttsNextChunk = [](int32_t handle, uint32_t, const CoreTTSChunk** out) {
    // Static, because the caller receives a pointer to the chunk and reads it after this function
    // has returned.
    static const float samples[] = {0.1f, 0.2f};
    static const CoreTTSChunk chunk{samples, 2, 24000, nullptr, 9, 1};
    if (handle == 0) {
      *out = &chunk;
      return int32_t{0};
    }
    return handle;  // 1, 2, 3 and negatives as they are; 4: 0 without a chunk
  };
  f.extractSpeechClip = [](const float*, uint64_t count, int32_t, int32_t, const larkspur_option_t* o, uint64_t k,
                           CoreSpeechClip* out) {
    FakeCore& c = FakeCore::current();
    ManifestCall call;
    call.options = copyOptions(o, k);
    c.manifestCalls["clip"] = call;
    // The extra byte keeps the request above zero, as malloc(0) may return null and an empty clip
    // would then look like a failed allocation.
    out->samples = static_cast<float*>(std::malloc(count * sizeof(float) + 1));
    for (uint64_t i = 0; i < count; ++i) out->samples[i] = 0.75f;
    out->sampleCount = count;
    out->found = 1;
    out->clipTiming[0] = 42;
    out->transcript = strdup("clip words");
    return int32_t{0};
  };
  return f;
}

}  // namespace

FakeCore::FakeCore() : api_(std::make_shared<LarkspurAPI>(fakeTable())) {
  // Throwing here leaves the first fake installed: the destructor does not run for an object whose
  // constructor threw, so g_current is not cleared.
  if (g_current != nullptr) throw std::logic_error("one FakeCore at a time");
  g_current = this;
}

FakeCore::~FakeCore() { g_current = nullptr; }

// Needs a living FakeCore, as the pointer is not checked. A table kept beyond its fake can still
// use functions that hold no state, such as freeBuffer.
FakeCore& FakeCore::current() { return *g_current; }

}  // namespace larkspur::voice::testing
