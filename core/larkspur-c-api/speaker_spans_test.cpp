// Speaker spans through the flat interface: a streaming transcriber with
// identify_speakers on, the synthetic streaming models and the synthetic diarization
// models, fed a recording in which three tone speakers take turns.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "speaker-diarizer/diarization_test_support.h"

namespace {

using zezizirad::testing::render;
using zezizirad::testing::ScriptTurn;

// Speaker 1 speaks first, then 0, then 2; 1 and 0 come back later.
const std::vector<ScriptTurn> kScript = {{1, 0.0, 8.0},   {0, 8.0, 16.0},  {2, 16.0, 24.0},
                                         {1, 24.0, 32.0}, {0, 32.0, 40.0}};
constexpr double kSeconds = 40.0;

int script_speaker_at(double t) {
  for (const ScriptTurn& s : kScript)
    if (t >= s.start && t < s.end) return s.speaker;
  return -1;
}

struct Spans {
  std::map<int, std::set<uint64_t>> ids_of;       // script speaker -> speaker ids seen
  std::map<uint64_t, std::set<int>> speakers_of;  // speaker id -> script speakers
  std::map<uint64_t, uint32_t> index_of;
  std::map<int, double> first_start;              // script speaker -> earliest span start
  double covered = 0.0;
};

Spans collect(const transcript_t* transcript) {
  Spans out;
  for (uint64_t l = 0; l < transcript->line_count; ++l) {
    const transcript_line_t& line = transcript->lines[l];
    for (uint64_t k = 0; k < line.speaker_span_count; ++k) {
      const transcript_span_t& span = line.speaker_spans[k];
      // Spans cut at a phrase edge may be a fraction of a second long; judge the
      // speaker by the middle of spans long enough to tell.
      if (span.duration < 0.3f) continue;
      const int who = script_speaker_at(span.start_time + 0.5 * span.duration);
      if (who < 0) continue;
      out.ids_of[who].insert(span.speaker_id);
      out.speakers_of[span.speaker_id].insert(who);
      out.covered += span.duration;
      auto [it, fresh] = out.index_of.emplace(span.speaker_id, span.speaker_index);
      EXPECT_EQ(it->second, span.speaker_index) << "one id, two indices";
      auto first = out.first_start.find(who);
      if (first == out.first_start.end() || span.start_time < first->second)
        out.first_start[who] = span.start_time;
    }
  }
  return out;
}

TEST(FlatSpeakerSpans, SyntheticSpeakersGetDistinctStableIdsAndIndicesInOrderOfFirstSpeech) {
  const std::string models = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
  const std::string diarization = std::string(QUILLET_TEST_MODELS_DIR) + "/diarization";
  const larkspur_option_t options[] = {{"vad_threshold", "0"},
                                       {"identify_speakers", "true"},
                                       {"diarization_model_dir", diarization.c_str()}};
  const int32_t handle = larkspur_load_transcriber_from_files(models.c_str(), 2, options, 3,
                                                              larkspur_get_version());
  ASSERT_GE(handle, 0);
  const int32_t stream = larkspur_create_stream(handle, 0);
  ASSERT_GE(stream, 1);
  ASSERT_EQ(larkspur_start_stream(handle, stream), 0);

  const std::vector<float> audio = render(kScript, kSeconds);
  transcript_t* transcript = nullptr;
  std::map<int, uint64_t> midway;  // script speaker -> id after 30 s
  for (size_t offset = 0; offset < audio.size(); offset += 16000) {
    ASSERT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, audio.data() + offset, 16000,
                                                      16000, 0),
              0);
    ASSERT_EQ(larkspur_transcribe_stream(handle, stream, 0, &transcript), 0);
    if (offset + 16000 == 30 * 16000) {
      const Spans now = collect(transcript);
      for (const auto& [who, ids] : now.ids_of) {
        EXPECT_EQ(ids.size(), 1u) << "speaker " << who << " split midway";
        midway[who] = *ids.begin();
      }
    }
  }
  ASSERT_EQ(larkspur_stop_stream(handle, stream), 0);
  ASSERT_EQ(larkspur_transcribe_stream(handle, stream, 0, &transcript), 0);

  const Spans final_spans = collect(transcript);
  EXPECT_GT(final_spans.covered, 25.0);
  ASSERT_EQ(final_spans.ids_of.size(), 3u);
  for (const auto& [who, ids] : final_spans.ids_of) EXPECT_EQ(ids.size(), 1u) << "speaker " << who;
  for (const auto& [id, who] : final_spans.speakers_of) EXPECT_EQ(who.size(), 1u) << "id " << id;
  // Indices follow first speech: speaker 1 spoke first, then 0, then 2.
  struct Expected { int who; uint32_t index; double first; };
  for (const Expected& e : {Expected{1, 0u, 0.0}, Expected{0, 1u, 8.0}, Expected{2, 2u, 16.0}}) {
    const uint64_t id = *final_spans.ids_of.at(e.who).begin();
    EXPECT_EQ(final_spans.index_of.at(id), e.index) << "speaker " << e.who;
    EXPECT_NEAR(final_spans.first_start.at(e.who), e.first, 1.0) << "speaker " << e.who;
  }
  // The ids seen midway are the final ones.
  EXPECT_EQ(midway.size(), 3u);
  for (const auto& [who, id] : midway) EXPECT_EQ(*final_spans.ids_of.at(who).begin(), id) << who;

  EXPECT_EQ(larkspur_free_stream(handle, stream), 0);
  larkspur_free_transcriber(handle);
}

}  // namespace
