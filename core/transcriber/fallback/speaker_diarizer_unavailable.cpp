// Stands in for the speaker diarizer when the library is built without it: building a
// diarizer fails, so "identify_speakers" is refused at load with a clear message.
#include <stdexcept>

#include "speaker-diarizer/speaker_diarizer.h"

namespace larkspur {

struct SpeakerDiarizer::Impl {};

SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions&) {
  throw std::runtime_error(
      "Speaker diarization is not available in this build of the library; identify_speakers "
      "cannot be used.");
}
SpeakerDiarizer::~SpeakerDiarizer() = default;
int32_t SpeakerDiarizer::create_stream() { return -1; }
void SpeakerDiarizer::free_stream(int32_t) {}
void SpeakerDiarizer::start_stream(int32_t) {}
void SpeakerDiarizer::add_audio_to_stream(int32_t, const float*, uint64_t, int32_t) {}
std::vector<SpeakerTurn> SpeakerDiarizer::get_turns(int32_t) { return {}; }
std::vector<SpeakerTurn> SpeakerDiarizer::finish_stream(int32_t) { return {}; }
std::vector<SpeakerTurn> SpeakerDiarizer::diarize(const float*, uint64_t, int32_t) { return {}; }

}  // namespace larkspur
