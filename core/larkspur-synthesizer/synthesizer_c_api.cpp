// The flat entry points of speech synthesis, its catalogue and the speech-clip extraction.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-synthesizer/speech_synthesizer.h"
#include "larkspur-synthesizer/synthesis_error.h"
#include "larkspur-synthesizer/synthesizer_registry.h"
#include "larkspur-synthesizer/tts_catalog.h"
#include "larkspur-synthesizer/utterance_splitter.h"
#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/value_parsers.h"
#include "speaker-diarizer/speech_clip_c_api.h"

using larkspur::SpeechSynthesizer;
using larkspur::SynthesisInputError;
using larkspur::SynthesizerRegistry;

namespace {

// Limits tested before a list is walked, so an absurd count is refused without touching the array:
// at most 65536 options and 256 files.
constexpr uint64_t kMaxOptions = 1u << 16;
constexpr uint64_t kMaxFiles = 256;

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// Option pairs with lower-cased names; "log_api_calls" switches call logging. Throws
// SynthesisInputError when the list is unusable.
OptionPairs read_options(const larkspur_option_t* options, uint64_t count) {
  // A null list is fine as long as the count is 0; callers without options pass exactly that.
  if ((count != 0 && options == nullptr) || count > kMaxOptions)
    throw SynthesisInputError("the options are null or too many");
  OptionPairs out;
  for (uint64_t i = 0; i < count; ++i) {
    // The message names the entry by its position, because the name itself may be the null part.
    if (options[i].name == nullptr || options[i].value == nullptr)
      throw SynthesisInputError("option " + std::to_string(i) + " has a null name or value");
    // Only the name is folded to lower case; the value keeps its case, which matters for paths and
    // transcripts.
    std::string name = larkspur::to_lowercase(options[i].name);
    // This option is used up here and never reaches the caller's list. It takes effect at once, so
    // it stays in force even when a later pair makes the whole list fail.
    if (name == "log_api_calls") {
      try {
        // A value that is not a boolean is rethrown as an input error, so the caller gets -3 and
        // not the -1 of a general failure.
        larkspur::set_api_call_logging(larkspur::bool_from_string(options[i].value));
      } catch (const std::exception& e) {
        throw SynthesisInputError(e.what());
      }
      continue;
    }
    out.emplace_back(std::move(name), options[i].value);
  }
  return out;
}

// Hands `text` to the caller in memory from the C allocator.
int32_t hand_out(const std::string& text, char** out) {
  *out = larkspur::c_copy(text);
  return LARKSPUR_SUCCESS;
}

// Runs `body` at the C boundary, turning the synthesis failures into their codes: bad input
// -3, a reply in flight -4, anything else -1, each with a diagnostic line.
template <typename Body>
int32_t synthesis_call(const char* failure, Body&& body) {
  // The two typed failures are caught inside the boundary, where their own codes can be returned;
  // any other exception leaves the lambda and is left to c_boundary.
  return larkspur::c_boundary(failure, [&]() -> int32_t {
    try {
      return body();
    } catch (const SynthesisInputError& e) {
      LARKSPUR_LOG("%s: %s", failure, e.what());
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    } catch (const larkspur::SynthesisBusyError& e) {
      LARKSPUR_LOG("%s: %s", failure, e.what());
      return LARKSPUR_ERROR_BUSY;
    }
  });
}

// A call on one synthesizer: -2 (logged) for a negative or unknown handle.
template <typename Body>
int32_t on_synthesizer(const char* entry, int32_t handle, Body&& body) {
  // Logged before the lookup, so calls with a bad handle show up as well.
  if (larkspur::api_call_logging()) LARKSPUR_LOG("%s(tts_handle=%d)", entry, handle);
  // The joined string is a temporary that lives until the end of this full expression, so the
  // pointer from c_str() stays valid for the whole call, including the log lines written in the
  // handlers.
  return synthesis_call((std::string(entry) + " failed").c_str(), [&]() -> int32_t {
    // The local shared_ptr keeps the synthesizer alive until the body returns, even if the handle
    // is removed from the registry in the meantime.
    std::shared_ptr<SpeechSynthesizer> synthesizer = SynthesizerRegistry::instance().find(handle);
    if (!synthesizer) {
      LARKSPUR_LOG("Larkspur text to speech synthesizer handle is invalid: handle %d", handle);
      return LARKSPUR_ERROR_INVALID_HANDLE;
    }
    return body(*synthesizer);
  });
}

// Makes a synthesizer from the options and the files that `add_files` names.
int32_t create_synthesizer(const char* language, const larkspur_option_t* options, uint64_t options_count,
                           const std::function<void(larkspur::SynthesisFiles&)>& add_files) {
  // Thrown and not returned: both create entry points call this inside synthesis_call, which turns
  // it into -3.
  if (language == nullptr) throw SynthesisInputError("the language is null");
  larkspur::SynthesizerSettings settings;
  settings.language = language;
  std::string root;
  // Names not listed here are ignored, and when a name is repeated the last value wins. An option
  // that is absent leaves the default of the settings untouched.
  for (const auto& [name, value] : read_options(options, options_count)) {
    if (name == "g2p_root") {
      root = value;
    } else if (name == "voice") {
      settings.voice = value;
    } else if (name == "zipvoice_clone_sample_rate") {
      try {
        // Any parse failure becomes an input error that quotes the value: "fast" gives -3, where
        // the parser's own exception would count as a general failure. No range is checked at this
        // point.
        settings.clone_sample_rate = larkspur::int32_from_string(value);
      } catch (const std::exception&) {
        throw SynthesisInputError("zipvoice_clone_sample_rate is not a whole number: " + value);
      }
    } else if (name == "zipvoice_clone_transcript") {
      settings.clone_transcript = value;
    }
  }
  // With no "g2p_root" the root stays empty, and then only the files added below can be found.
  larkspur::SynthesisFiles files(root);
  // The files must be registered before the synthesizer is constructed from the set. A bad entry
  // throws here, before anything is added to the registry.
  add_files(files);
  return SynthesizerRegistry::instance().add(std::make_shared<SpeechSynthesizer>(settings, files));
}

// One-shot synthesis into a buffer for the caller.
int32_t synthesize(const char* entry, int32_t handle, const char* input, const larkspur_option_t* options,
                   uint64_t options_count, float** out_samples, uint64_t* out_count, int32_t* out_rate,
                   std::vector<float> (SpeechSynthesizer::*speak)(std::string_view)) {
  // The outputs are cleared before any check, so after every failure, an invalid handle included,
  // the caller sees a null buffer and zero counts. Each pointer is tested because a null one is
  // only refused further down.
  if (out_samples) *out_samples = nullptr;
  if (out_count) *out_count = 0;
  if (out_rate) *out_rate = 0;
  return on_synthesizer(entry, handle, [&](SpeechSynthesizer& synthesizer) -> int32_t {
    // This runs after the handle lookup, so a bad handle together with a null text gives -2, not
    // -3.
    if (input == nullptr || out_samples == nullptr || out_count == nullptr || out_rate == nullptr)
      throw SynthesisInputError("the text or an out pointer is null");
    // The returned pairs are dropped: the call is made to check the list and to apply
    // "log_api_calls". Other options have no effect on a one-shot request.
    read_options(options, options_count);
    // `speak` is the member function chosen by the entry point, for text or for phonemes. The
    // outputs are written only after it returns, so when it throws they keep their cleared values.
    const std::vector<float> samples = (synthesizer.*speak)(input);
    *out_samples = larkspur::c_copy(samples);
    *out_count = samples.size();
    *out_rate = synthesizer.sample_rate();
    return LARKSPUR_SUCCESS;
  });
}

// The one language a set request names.
std::string one_language(const char* languages) {
  std::vector<std::string> named;
  // Null is read as an empty list. Pieces that are blank after trimming do not count, so "en, "
  // names one language while "" and "en,de" are both refused.
  for (const std::string& piece : larkspur::split(languages ? languages : "", ",")) {
    std::string language = larkspur::trim(piece, " \t");
    if (!language.empty()) named.push_back(std::move(language));
  }
  if (named.size() != 1) throw SynthesisInputError("name exactly one language");
  return named.front();
}

}  // namespace

extern "C" {

// The files given by path are matched by their last component and take precedence over the folder
// from "g2p_root". Returns the new handle, which is not negative, or a negative error code.
int32_t larkspur_create_tts_synthesizer_from_files(const char* language, const char* const* files,
                                                   uint64_t files_count, const larkspur_option_t* options,
                                                   uint64_t options_count, int32_t larkspur_version) LARKSPUR_NOEXCEPT {
  return synthesis_call("Failed to create TTS synthesizer", [&]() -> int32_t {
    // Logging is tested before the options are read, so a call that switches it on through
    // "log_api_calls" is not itself logged.
    if (larkspur::api_call_logging())
      LARKSPUR_LOG("larkspur_create_tts_synthesizer_from_files(language=%s, files_count=%llu, options_count=%llu, "
                   "larkspur_version=%d)",
                   language ? language : "(null)", static_cast<unsigned long long>(files_count),
                   static_cast<unsigned long long>(options_count), larkspur_version);
    // No files at all is a valid request: the whole set then comes from the folder.
    if ((files_count != 0 && files == nullptr) || files_count > kMaxFiles)
      throw SynthesisInputError("the file list is null or too long");
    // The callback runs inside create_synthesizer, once the options have been accepted, so a bad
    // option is reported ahead of a null path.
    return create_synthesizer(language, options, options_count, [&](larkspur::SynthesisFiles& set) {
      for (uint64_t i = 0; i < files_count; ++i) {
        if (files[i] == nullptr) throw SynthesisInputError("a file path is null");
        set.add_path(files[i]);
      }
    });
  });
}

// The three arrays run in parallel, with entry i of each describing one file. Names are full names
// inside the set, such as "voices/x.bin", because buffers are matched exactly and not by last
// component.
int32_t larkspur_create_tts_synthesizer_from_memory(const char* language, const char* const* file_names,
                                                    uint64_t files_count, const uint8_t* const* file_data,
                                                    const uint64_t* file_sizes, const larkspur_option_t* options,
                                                    uint64_t options_count, int32_t larkspur_version) LARKSPUR_NOEXCEPT {
  return synthesis_call("Failed to create TTS synthesizer from memory", [&]() -> int32_t {
    if (larkspur::api_call_logging())
      LARKSPUR_LOG("larkspur_create_tts_synthesizer_from_memory(language=%s, files_count=%llu, options_count=%llu, "
                   "larkspur_version=%d)",
                   language ? language : "(null)", static_cast<unsigned long long>(files_count),
                   static_cast<unsigned long long>(options_count), larkspur_version);
    if (files_count > kMaxFiles ||
        (files_count != 0 && (file_names == nullptr || file_data == nullptr || file_sizes == nullptr)))
      throw SynthesisInputError("the file lists are null or too long");
    return create_synthesizer(language, options, options_count, [&](larkspur::SynthesisFiles& set) {
      for (uint64_t i = 0; i < files_count; ++i) {
        // Null data is accepted with a size of 0. Such an entry still counts as present and reads
        // as an empty file, so it hides the file of that name in the folder.
        if (file_names[i] == nullptr || (file_data[i] == nullptr && file_sizes[i] != 0))
          throw SynthesisInputError("file " + std::to_string(i) + " has a null name or data");
        set.add_memory(file_names[i], file_data[i], file_sizes[i]);
      }
    });
  });
}

void larkspur_free_tts_synthesizer(int32_t tts_handle) LARKSPUR_NOEXCEPT {
  larkspur::c_boundary_void("Failed to free TTS synthesizer", [&] {
    if (larkspur::api_call_logging()) LARKSPUR_LOG("larkspur_free_tts_synthesizer(tts_handle=%d)", tts_handle);
    // Only the registry's reference goes away here; a call already running on this synthesizer
    // holds its own and can finish.
    SynthesizerRegistry::instance().remove(tts_handle);
  });
}

// On success the samples belong to the caller, who releases them with larkspur_free_buffer. Text
// without anything to pronounce succeeds with a count of 0.
int32_t larkspur_text_to_speech(int32_t tts_handle, const char* text, const larkspur_option_t* options,
                                uint64_t options_count, float** out_samples, uint64_t* out_count,
                                int32_t* out_sample_rate) LARKSPUR_NOEXCEPT {
  return synthesize("larkspur_text_to_speech", tts_handle, text, options, options_count, out_samples, out_count,
                    out_sample_rate, &SpeechSynthesizer::text_to_speech);
}

// Takes the same path as the text call but starts from phonemes. A symbol that is no known phoneme
// fails the call with -3 instead of being skipped.
int32_t larkspur_phonemes_to_speech(int32_t tts_handle, const char* phonemes, const larkspur_option_t* options,
                                    uint64_t options_count, float** out_samples, uint64_t* out_count,
                                    int32_t* out_sample_rate) LARKSPUR_NOEXCEPT {
  return synthesize("larkspur_phonemes_to_speech", tts_handle, phonemes, options, options_count, out_samples,
                    out_count, out_sample_rate, &SpeechSynthesizer::phonemes_to_speech);
}

int32_t larkspur_tts_split_utterances(const char* language, const char* text, const larkspur_option_t* options,
                                      uint64_t options_count, char** out_json) LARKSPUR_NOEXCEPT {
  (void)language;  // every language is cut by the same punctuation
  return synthesis_call("larkspur_tts_split_utterances failed", [&]() -> int32_t {
    if (out_json == nullptr || text == nullptr) throw SynthesisInputError("the text or the out pointer is null");
    *out_json = nullptr;
    // Called for its checks and for "log_api_calls"; no option changes how the text is cut.
    read_options(options, options_count);
    const std::string_view input(text);
    // The cheap length test comes first, so an overlong text is never scanned. The encoding test
    // matters for the result too: the JSON library's dump() throws on strings that are not valid
    // UTF-8.
    if (input.size() > larkspur::kMaxOneShotTextBytes || !larkspur::is_valid_utf8(input))
      throw SynthesisInputError("the text is not valid UTF-8 of at most 64 KiB");
    return hand_out(nlohmann::json(larkspur::split_utterances(input)).dump(), out_json);
  });
}

// Starts or extends a streaming reply. Text may arrive in pieces cut anywhere, even inside a word;
// a sentence is queued once its end has arrived, and next_chunk then hands out its audio.
int32_t larkspur_tts_push_text(int32_t tts_handle, const char* text) LARKSPUR_NOEXCEPT {
  return on_synthesizer("larkspur_tts_push_text", tts_handle, [&](SpeechSynthesizer& synthesizer) -> int32_t {
    if (text == nullptr) throw SynthesisInputError("the text is null");
    synthesizer.push_text(text);
    return LARKSPUR_SUCCESS;
  });
}

// Queues the pending text as an utterance although no sentence end has been seen, and leaves the
// reply open for more pushes.
int32_t larkspur_tts_flush(int32_t tts_handle) LARKSPUR_NOEXCEPT {
  return on_synthesizer("larkspur_tts_flush", tts_handle, [](SpeechSynthesizer& synthesizer) -> int32_t {
    synthesizer.flush();
    return LARKSPUR_SUCCESS;
  });
}

// Closes the input of the reply: later pushes are refused, and next_chunk answers END_OF_STREAM
// once the queued audio has been handed out.
int32_t larkspur_tts_end_input(int32_t tts_handle) LARKSPUR_NOEXCEPT {
  return on_synthesizer("larkspur_tts_end_input", tts_handle, [](SpeechSynthesizer& synthesizer) -> int32_t {
    synthesizer.end_input();
    return LARKSPUR_SUCCESS;
  });
}

// Drops the reply with everything queued. The next next_chunk call reports CANCELLED once; with no
// reply in progress nothing changes.
int32_t larkspur_tts_cancel(int32_t tts_handle) LARKSPUR_NOEXCEPT {
  return on_synthesizer("larkspur_tts_cancel", tts_handle, [](SpeechSynthesizer& synthesizer) -> int32_t {
    synthesizer.cancel();
    return LARKSPUR_SUCCESS;
  });
}

// The answer has three forms: 1, 0 or a negative error code. A caller must compare with 1, since
// an invalid handle is non-zero as well.
int32_t larkspur_tts_is_streaming(int32_t tts_handle) LARKSPUR_NOEXCEPT {
  return on_synthesizer("larkspur_tts_is_streaming", tts_handle,
                        [](SpeechSynthesizer& synthesizer) -> int32_t { return synthesizer.is_streaming() ? 1 : 0; });
}

int32_t larkspur_tts_next_chunk(int32_t tts_handle, uint32_t flags,
                                const larkspur_tts_chunk_t** out_chunk) LARKSPUR_NOEXCEPT {
  // Cleared first, so the caller's pointer is null even when the flags are refused.
  if (out_chunk) *out_chunk = nullptr;
  // These checks come before the handle lookup and outside synthesis_call: a non-zero flag gives
  // -3 whatever the handle, and no line is logged.
  if (out_chunk == nullptr || flags != 0) return LARKSPUR_ERROR_INVALID_ARGUMENT;
  return on_synthesizer("larkspur_tts_next_chunk", tts_handle, [&](SpeechSynthesizer& synthesizer) -> int32_t {
    // The status passes through unchanged. It is 0 when a chunk was set; otherwise it says that
    // nothing is ready, that the reply was cancelled, or that the stream has ended.
    return synthesizer.next_chunk(out_chunk);
  });
}

int32_t larkspur_get_tts_voices(const char* languages, const larkspur_option_t* options, uint64_t options_count,
                                char** out_json) LARKSPUR_NOEXCEPT {
  return synthesis_call("larkspur_get_tts_voices failed", [&]() -> int32_t {
    if (out_json == nullptr) throw SynthesisInputError("the out pointer is null");
    read_options(options, options_count);
    // Null and "" mean the same here, and several languages may be named, unlike in the two
    // dependency calls below. A language without voices is left out and is not an error, so "de"
    // alone gives "{}".
    return hand_out(larkspur::tts_voices_json(languages ? languages : ""), out_json);
  });
}

int32_t larkspur_get_tts_dependencies(const char* languages, const larkspur_option_t* options,
                                      uint64_t options_count, char** out_json) LARKSPUR_NOEXCEPT {
  return synthesis_call("larkspur_get_tts_dependencies failed", [&]() -> int32_t {
    if (out_json == nullptr) throw SynthesisInputError("the out pointer is null");
    // An optional keeps "no voice given", which selects the default, apart from a voice given as
    // an empty string.
    std::optional<std::string> voice;
    for (const auto& [name, value] : read_options(options, options_count)) {
      if (name == "voice") voice = value;  // "g2p_root" names where the files go: nothing to add
    }
    const std::string language = one_language(languages);
    const auto groups = larkspur::tts_dependencies(language, voice);
    // An empty result means the language or the voice is not in the catalogue. The message shows
    // "(default)" when no voice was given.
    if (!groups)
      throw SynthesisInputError("the catalogue has no language \"" + language + "\" with voice \"" +
                                voice.value_or("(default)") + "\"");
    return hand_out(larkspur::dependencies_to_json(*groups), out_json);
  });
}

int32_t larkspur_get_g2p_dependencies(const char* language, const larkspur_option_t* options, uint64_t options_count,
                                      char** out_paths) LARKSPUR_NOEXCEPT {
  return synthesis_call("larkspur_get_g2p_dependencies failed", [&]() -> int32_t {
    if (out_paths == nullptr) throw SynthesisInputError("the out pointer is null");
    read_options(options, options_count);
    const std::string wanted = one_language(language);
    const auto files = larkspur::g2p_files(wanted);
    if (!files) throw SynthesisInputError("the catalogue has no language \"" + wanted + "\"");
    std::string list;
    // The comma goes in front of every path but the first, so two files "a" and "b" give "a,b"
    // with no trailing separator.
    for (const std::string& file : *files) list += (list.empty() ? "" : ",") + file;
    return hand_out(list, out_paths);
  });
}

int32_t larkspur_extract_speech_clip(const float* audio_data, uint64_t audio_length, int32_t sample_rate,
                                     int32_t tts_handle, const larkspur_option_t* options, uint64_t options_count,
                                     speech_clip_t* out) LARKSPUR_NOEXCEPT {
  // This uses c_boundary directly, without the mapping of the synthesis errors, since the
  // extraction returns its own result codes. The lambda lets it ask whether a handle is live
  // without knowing the registry.
  return larkspur::c_boundary("larkspur_extract_speech_clip failed", [&]() -> int32_t {
    return larkspur::extract_speech_clip_flat(audio_data, audio_length, sample_rate, tts_handle, options,
                                              options_count, out, [](int32_t handle) {
                                                return SynthesizerRegistry::instance().find(handle) != nullptr;
                                              });
  });
}

}  // extern "C"
