// A scripted stand-in for the speaker diarizer, linked into the transcriber tests in place
// of the real one: it answers every stream with the turns of the script.
#include <stdexcept>

#include "transcriber/transcriber_test_support.h"

namespace larkspur {

namespace testing {
DiarizerScript& diarizer_script() {
  static DiarizerScript script;
  return script;
}
}  // namespace testing

struct SpeakerDiarizer::Impl {
  int32_t next_id = 1;
};

SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions& options) : impl_(new Impl) {
  testing::diarizer_script().last_options = options;
  if (testing::diarizer_script().fail_construction) {
    throw std::runtime_error("scripted diarizer refused to load");
  }
}
SpeakerDiarizer::~SpeakerDiarizer() = default;
int32_t SpeakerDiarizer::create_stream() {
  ++testing::diarizer_script().streams_created;
  return impl_->next_id++;
}
void SpeakerDiarizer::free_stream(int32_t) {}
void SpeakerDiarizer::start_stream(int32_t) { ++testing::diarizer_script().started; }
void SpeakerDiarizer::add_audio_to_stream(int32_t, const float*, uint64_t count, int32_t) {
  testing::diarizer_script().samples_added += count;
}
std::vector<SpeakerTurn> SpeakerDiarizer::get_turns(int32_t) { return testing::diarizer_script().turns; }
// The script may change between any two calls: the copy is compared every time.
TurnsChange SpeakerDiarizer::refresh_turns(int32_t, std::vector<SpeakerTurn>& copy, uint64_t& version) {
  ++version;
  return update_turn_copy(testing::diarizer_script().turns, copy);
}
std::vector<SpeakerTurn> SpeakerDiarizer::finish_stream(int32_t) {
  ++testing::diarizer_script().finished;
  return testing::diarizer_script().turns;
}
std::vector<SpeakerTurn> SpeakerDiarizer::diarize(const float*, uint64_t, int32_t) {
  return testing::diarizer_script().turns;
}

}  // namespace larkspur
