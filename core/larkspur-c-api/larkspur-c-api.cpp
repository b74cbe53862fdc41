// The flat C interface: handles, result codes and the API-call log over the transcriber.
#include "larkspur-c-api/larkspur-c-api.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-c-api/transcriber_registry.h"
#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/value_parsers.h"
#include "transcriber/transcriber.h"
#include "transcriber/transcriber_options.h"

using larkspur::Transcriber;
using larkspur::TranscriberRegistry;
using larkspur::c_boundary;

namespace {

// larkspur_get_version returns this number, and both the header and the boundary test state it as
// 30000, so all three change together. The larkspur_version argument of the loader is logged but
// not compared with it.
constexpr int32_t kVersion = 30000;
// Bounds on caller input: a buffer of more samples, a rate outside these or an option
// list longer than this is refused as an invalid argument.
constexpr uint64_t kMaxAudioSamples = uint64_t{1} << 31;
constexpr int32_t kMaxSampleRate = 1000000;
// Works out to 65536. The loader compares with "greater than", so a list of exactly 65536 options
// is accepted and 65537 is refused.
constexpr uint64_t kMaxOptions = 1u << 16;

// The switch takes no handle: the loader's log_api_calls option sets it, and entry points for
// other transcribers read the same setting.
bool logging() { return larkspur::api_call_logging(); }

// Returns shared ownership by value, so the transcriber stays alive until the calling entry point
// finishes, even if its handle is removed meanwhile. An empty result has already been logged, and
// the caller only has to turn it into LARKSPUR_ERROR_INVALID_HANDLE.
std::shared_ptr<Transcriber> lookup(int32_t handle) {
  std::shared_ptr<Transcriber> transcriber = TranscriberRegistry::instance().find(handle);
  if (!transcriber) LARKSPUR_LOG("Larkspur transcriber handle is invalid: handle %d", handle);
  return transcriber;
}

// Checks a caller's sample buffer; writes the failure line and returns false when it is
// not usable.
bool audio_is_usable(const char* failure, const float* audio, uint64_t count, int32_t sample_rate) {
  const char* problem = nullptr;
  // The chain stops at the first problem, so one reason is reported per call. A null pointer with
  // a count of 0 passes this test and is judged on its sample rate alone; null with a count of 4
  // is refused here, before the loop could read through it.
  if (count != 0 && audio == nullptr) problem = "audio data is null";
  else if (count > kMaxAudioSamples) problem = "audio length is out of range";
  else if (sample_rate <= 0 || sample_rate > kMaxSampleRate) problem = "sample rate is out of range";
  else {
    // Scans the whole buffer before the transcriber sees a sample, so one NaN or infinity refuses
    // the entire call instead of leaving part of the audio consumed. The length test above has to
    // come first because it bounds this loop. With a count of 0 the loop does nothing.
    for (uint64_t i = 0; i < count; ++i) {
      if (!std::isfinite(audio[i])) {
        problem = "audio holds samples that are not finite numbers";
        break;
      }
    }
  }
  if (problem == nullptr) return true;
  // The caller passes the same failure text that it gives c_boundary, so a refused argument and a
  // caught exception start their log lines alike.
  LARKSPUR_LOG("%s: %s\n", failure, problem);
  return false;
}

}  // namespace

extern "C" {

// Has no c_boundary around it, so the log call must not throw: noexcept would end the process. The
// boundary test calls it with logging on and the allocator failing.
int32_t larkspur_get_version(void) LARKSPUR_NOEXCEPT {
  if (logging()) LARKSPUR_LOG("larkspur_get_version");
  return kVersion;
}

const char* larkspur_error_to_string(int32_t code) LARKSPUR_NOEXCEPT {
  // Negative codes are errors, while 1 to 3 are states of a streaming reply. An unlisted code gets
  // the same text as -1, so a new result code needs its own case here to be distinguishable.
  switch (code) {
    case 0: return "Success";
    case -1: return "Unknown error";
    case -2: return "Invalid handle";
    case -3: return "Invalid argument";
    case -4: return "A streaming generation is in progress";
    case 1: return "No complete sentence is buffered yet";
    case 2: return "End of stream";
    case 3: return "Streaming generation was cancelled";
    default: return "Unknown error";
  }
}

// Pairs with the C allocator, so a buffer handed to callers for release here must come from malloc
// or its relatives, not from new. A null pointer is accepted and does nothing.
void larkspur_free_buffer(void* buffer) LARKSPUR_NOEXCEPT { std::free(buffer); }

int32_t larkspur_load_transcriber_from_files(const char* path, uint32_t model_arch,
                                             const larkspur_option_t* options, uint64_t options_count,
                                             int32_t larkspur_version) LARKSPUR_NOEXCEPT {
  const char* failure = "Failed to load transcriber";
  return c_boundary(failure, [&]() -> int32_t {
    // Null options are fine as long as the count is 0; the loops below then never touch the
    // pointer.
    if (options_count != 0 && options == nullptr) {
      LARKSPUR_LOG("%s: %s\n", failure, "options are null");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    if (options_count > kMaxOptions) {
      LARKSPUR_LOG("%s: %s\n", failure, "too many options");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // Validates the complete list before anything is applied, so a null in the last option cannot
    // leave the logging switch changed by an earlier one. The later loops rely on this when they
    // build strings from the names and values.
    for (uint64_t i = 0; i < options_count; ++i) {
      if (options[i].name == nullptr || options[i].value == nullptr) {
        LARKSPUR_LOG("%s: option %llu has a null name or value\n", failure,
                     static_cast<unsigned long long>(i));
        return LARKSPUR_ERROR_INVALID_ARGUMENT;
      }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint64_t i = 0; i < options_count; ++i) {
      // Only the name is lowercased, so "LOG_API_CALLS" matches below while values keep their
      // case.
      std::string name = larkspur::to_lowercase(options[i].name);
      // This option is consumed here and is not passed on to apply_transcriber_options. It takes
      // effect at once: the call being made is already logged, or not, according to it, and the
      // setting remains even if loading then fails. If the name occurs twice, the later value
      // wins.
      if (name == "log_api_calls") {
        larkspur::set_api_call_logging(larkspur::bool_from_string(std::string(options[i].value)));
        continue;
      }
      pairs.emplace_back(std::move(name), options[i].value);
    }
    if (logging()) {
      LARKSPUR_LOG("larkspur_load_transcriber_from_files(path=%s, model_arch=%d, options=%p, "
                   "options_count=%llu, larkspur_version=%d)",
                   path ? path : "(null)", static_cast<int>(model_arch),
                   static_cast<const void*>(options), static_cast<unsigned long long>(options_count),
                   larkspur_version);
      // Prints the caller's array and not the filtered pairs, so names appear in their original
      // case and log_api_calls is listed too.
      for (uint64_t i = 0; i < options_count; ++i) {
        LARKSPUR_LOG("  option[%llu] = %s=%s", static_cast<unsigned long long>(i), options[i].name,
                     options[i].value);
      }
    }
    larkspur::TranscriberOptions record;
    record.model_source = 0;
    record.model_path = path;
    record.model_arch = model_arch;
    // Runs after the path and architecture are set, so the options are applied to a record that
    // already holds them.
    larkspur::apply_transcriber_options(record, pairs);
    // Construction comes before registration: if it throws, no handle has been issued and
    // c_boundary returns -1.
    auto transcriber = std::make_shared<Transcriber>(record);
    return TranscriberRegistry::instance().add(std::move(transcriber));
  });
}

void larkspur_free_transcriber(int32_t transcriber_handle) LARKSPUR_NOEXCEPT {
  larkspur::c_boundary_void("Failed to free transcriber", [&] {
    if (logging()) {
      LARKSPUR_LOG("larkspur_free_transcriber(transcriber_handle=%d)", transcriber_handle);
    }
    // Does not go through lookup, so an unknown handle gets no line from there, and the void
    // result gives the caller no code to check.
    TranscriberRegistry::instance().remove(transcriber_handle);
  });
}

int32_t larkspur_transcribe_without_streaming(int32_t transcriber_handle, const float* audio_data,
                                              uint64_t audio_length, int32_t sample_rate,
                                              uint32_t flags,
                                              transcript_t** out_transcript) LARKSPUR_NOEXCEPT {
  const char* failure = "Failed to transcribe without streaming";
  return c_boundary(failure, [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_transcribe_without_streaming(transcriber_handle=%d, audio_data=%p, "
                   "audio_length=%llu, sample_rate=%d, flags=%d, out_transcript=%p)",
                   transcriber_handle, static_cast<const void*>(audio_data),
                   static_cast<unsigned long long>(audio_length), sample_rate, static_cast<int>(flags),
                   static_cast<void*>(out_transcript));
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    // The handle is checked before the audio, so a call with both wrong returns -2, not -3.
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    if (!audio_is_usable(failure, audio_data, audio_length, sample_rate)) {
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // A local receives the result, so when the transcriber throws, the caller's pointer keeps its
    // previous value.
    transcript_t* transcript = nullptr;
    transcriber->transcribe_without_streaming(audio_data, audio_length, sample_rate, flags, &transcript);
    // A null out pointer is allowed; the transcription has still been run.
    if (out_transcript) *out_transcript = transcript;
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_create_stream(int32_t transcriber_handle, uint32_t flags) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to create stream", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_create_stream(transcriber_handle=%d, flags=%d)", transcriber_handle,
                   static_cast<int>(flags));
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    // The stream handle travels in the same integer as the error codes, which works because valid
    // handles are 1 or more. The flags argument is logged but not passed on.
    return transcriber->create_stream();
  });
}

int32_t larkspur_free_stream(int32_t transcriber_handle, int32_t stream_handle) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to free stream", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_free_stream(transcriber_handle=%d, stream_handle=%d)", transcriber_handle,
                   stream_handle);
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    // The stream handle is not checked at this level. It goes straight to the transcriber, and an
    // exception thrown there reaches the caller as -1.
    transcriber->free_stream(stream_handle);
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_start_stream(int32_t transcriber_handle, int32_t stream_handle) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to start stream", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_start_stream(transcriber_handle=%d, stream_handle=%d)",
                   transcriber_handle, stream_handle);
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    transcriber->start_stream(stream_handle);
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_stop_stream(int32_t transcriber_handle, int32_t stream_handle) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to stop stream", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_stop_stream(transcriber_handle=%d, stream_handle=%d)", transcriber_handle,
                   stream_handle);
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    transcriber->stop_stream(stream_handle);
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_transcriber_set_keyterms(int32_t transcriber_handle,
                                          const char* keyterms) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to set key terms", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_transcriber_set_keyterms(transcriber_handle=%d, keyterms='%s')",
                   transcriber_handle, keyterms ? keyterms : "");
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    // Null key terms still make the call, with an empty list, instead of leaving it out.
    transcriber->set_keyterms(keyterms ? larkspur::parse_term_list(keyterms) : std::vector<std::string>{});
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_transcriber_set_context(int32_t transcriber_handle, const char* context,
                                         int32_t max_terms) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to set context", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_transcriber_set_context(transcriber_handle=%d, context=%zu bytes, "
                   "max_terms=%d)",
                   transcriber_handle, context ? std::strlen(context) : size_t{0}, max_terms);
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    // Null is passed on as the empty text, and max_terms goes through without a range check here.
    transcriber->set_context(context ? context : "", max_terms);
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_transcribe_add_audio_to_stream(int32_t transcriber_handle, int32_t stream_handle,
                                                const float* new_audio_data, uint64_t audio_length,
                                                int32_t sample_rate,
                                                uint32_t flags) LARKSPUR_NOEXCEPT {
  const char* failure = "Failed to add audio to stream";
  return c_boundary(failure, [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_transcribe_add_audio_to_stream(transcriber_handle=%d, stream_handle=%d, "
                   "new_audio_data=%p, audio_length=%llu, sample_rate=%d, flags=%d)",
                   transcriber_handle, stream_handle, static_cast<const void*>(new_audio_data),
                   static_cast<unsigned long long>(audio_length), sample_rate, static_cast<int>(flags));
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    // A refused buffer returns before the stream is touched, so the caller can send corrected
    // audio to the same stream.
    if (!audio_is_usable(failure, new_audio_data, audio_length, sample_rate)) {
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // The sample rate goes along with each buffer, while the flags are only logged. No transcript
    // comes back from here; larkspur_transcribe_stream delivers it.
    transcriber->add_audio_to_stream(stream_handle, new_audio_data, audio_length, sample_rate);
    return LARKSPUR_SUCCESS;
  });
}

int32_t larkspur_transcribe_stream(int32_t transcriber_handle, int32_t stream_handle,
                                   uint32_t flags, transcript_t** out_transcript) LARKSPUR_NOEXCEPT {
  return c_boundary("Failed to transcribe stream", [&]() -> int32_t {
    if (logging()) {
      LARKSPUR_LOG("larkspur_transcribe_stream(transcriber_handle=%d, stream_handle=%d, flags=%d, "
                   "out_transcript=%p)",
                   transcriber_handle, stream_handle, static_cast<int>(flags),
                   static_cast<void*>(out_transcript));
    }
    std::shared_ptr<Transcriber> transcriber = lookup(transcriber_handle);
    if (!transcriber) return LARKSPUR_ERROR_INVALID_HANDLE;
    transcript_t* transcript = nullptr;
    // Here the flags do reach the transcriber. They are separate bits, so forced update (1) and
    // spelling mode (2) combine to 3.
    transcriber->transcribe_stream(stream_handle, flags, &transcript);
    if (out_transcript) *out_transcript = transcript;
    return LARKSPUR_SUCCESS;
  });
}

}  // extern "C"
