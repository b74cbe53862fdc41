// The diarizer facade end to end on synthetic speakers: stable ids and indices,
// streams, one-shot diarization, and the failures it logs instead of throwing.
#include "speaker-diarizer/speaker_diarizer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "speaker-diarizer/diarization_test_support.h"

namespace larkspur {
namespace {

using zezizirad::testing::diarizer_options;
using zezizirad::testing::render;
using zezizirad::testing::ScriptTurn;

const std::vector<ScriptTurn> kScript = {{0, 0.0, 8.0},   {1, 8.0, 16.0},  {0, 16.0, 22.0},
                                         {2, 22.0, 30.0}, {1, 30.0, 38.0}, {0, 38.0, 46.0},
                                         {2, 46.0, 54.0}, {1, 54.0, 60.0}};

int script_speaker_at(double t) {
  for (const ScriptTurn& s : kScript)
    if (t >= s.start && t < s.end) return s.speaker;
  return -1;
}

// Speaker id of each script speaker, checking that every turn lies in speech of
// the speaker it is attributed to, and that speakers and ids pair one to one.
std::map<int, uint64_t> check_turns(const std::vector<SpeakerTurn>& turns) {
  std::map<int, uint64_t> id_of;
  std::map<uint64_t, int> speaker_of;
  double matched = 0, total = 0;
  for (const SpeakerTurn& t : turns) {
    const int who = script_speaker_at(t.start + 0.5 * t.duration);
    total += t.duration;
    if (who < 0) continue;
    if (!id_of.count(who)) id_of[who] = t.speaker_id;
    if (!speaker_of.count(t.speaker_id)) speaker_of[t.speaker_id] = who;
    if (id_of[who] == t.speaker_id && speaker_of[t.speaker_id] == who) matched += t.duration;
  }
  EXPECT_GT(total, 30.0);
  EXPECT_GT(matched / total, 0.97);
  EXPECT_EQ(speaker_of.size(), id_of.size());
  return id_of;
}

SpeakerDiarizer& shared_diarizer() {
  static SpeakerDiarizer diarizer(diarizer_options());
  return diarizer;
}

// Streams kScript in 0.5 s blocks, reading the turns as the transcriber does; checks
// that the ids seen after 40 s are the final ones and that the indices follow first
// speech. Returns the final ids.
// A copy kept by refresh_turns matches get_turns at every step, and a second refresh
// without new audio reports no change.
void expect_copy_up_to_date(SpeakerDiarizer& d, int32_t id, std::vector<SpeakerTurn>& copy, uint64_t& version) {
  d.refresh_turns(id, copy, version);
  const std::vector<SpeakerTurn> turns = d.get_turns(id);
  ASSERT_EQ(copy.size(), turns.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(copy[i].start, turns[i].start);
    EXPECT_EQ(copy[i].duration, turns[i].duration);
    EXPECT_EQ(copy[i].speaker_id, turns[i].speaker_id);
    EXPECT_EQ(copy[i].speaker_index, turns[i].speaker_index);
  }
  EXPECT_FALSE(d.refresh_turns(id, copy, version).changed);
}

struct TurnCopy {
  std::vector<SpeakerTurn> turns;
  uint64_t version = 0;
};

std::map<int, uint64_t> stream_script(SpeakerDiarizer& d, int32_t id, TurnCopy* kept = nullptr) {
  const std::vector<float> audio = render(kScript, 60.0);
  std::map<int, uint64_t> midway;
  TurnCopy own;
  std::vector<SpeakerTurn>& copy = (kept ? *kept : own).turns;
  uint64_t& version = (kept ? *kept : own).version;
  for (size_t offset = 0; offset < audio.size(); offset += 8000) {
    d.add_audio_to_stream(id, audio.data() + offset, 8000, 16000);
    expect_copy_up_to_date(d, id, copy, version);
    if (offset == 40 * 16000) midway = check_turns(d.get_turns(id));
  }
  d.finish_stream(id);
  expect_copy_up_to_date(d, id, copy, version);
  const std::vector<SpeakerTurn> turns = d.get_turns(id);
  const std::map<int, uint64_t> final_ids = check_turns(turns);
  EXPECT_EQ(final_ids.size(), 3u);
  EXPECT_EQ(midway.size(), 3u);
  for (const auto& [speaker, sid] : midway)
    if (final_ids.count(speaker)) {
      EXPECT_EQ(final_ids.at(speaker), sid) << speaker;
    }
  for (const SpeakerTurn& t : turns) {
    const int who = script_speaker_at(t.start + 0.5 * t.duration);
    if (who >= 0 && final_ids.count(who) && final_ids.at(who) == t.speaker_id) {
      EXPECT_EQ(t.speaker_index, static_cast<uint32_t>(who));
    }
  }
  EXPECT_EQ(d.get_turns(id).size(), turns.size());
  return final_ids;
}

TEST(SpeakerDiarizer, SyntheticSpeakersGetStableIdsAndIndicesInOrderOfFirstSpeech) {
  SpeakerDiarizer d(diarizer_options());
  const std::vector<float> audio = render(kScript, 60.0);
  const int32_t id = d.create_stream();
  EXPECT_EQ(id, 1);
  d.start_stream(id);
  TurnCopy copy;
  const std::map<int, uint64_t> final_ids = stream_script(d, id, &copy);
  ASSERT_EQ(final_ids.size(), 3u);

  // After a restart the same voices come back as new speakers.
  d.start_stream(id);
  EXPECT_TRUE(d.get_turns(id).empty());
  expect_copy_up_to_date(d, id, copy.turns, copy.version);  // a restart empties the copy
  EXPECT_TRUE(copy.turns.empty());
  const std::vector<float> part(audio.begin(), audio.begin() + 20 * 16000);
  d.add_audio_to_stream(id, part.data(), part.size(), 16000);
  d.finish_stream(id);
  for (const SpeakerTurn& t : d.get_turns(id)) {
    EXPECT_GE(t.speaker_index, 3u);
    for (const auto& entry : final_ids) EXPECT_NE(t.speaker_id, entry.second);
  }
}

// Without a cluster window every refresh re-clusters the whole stream and publishes the
// clustering's own labels; the speaker ids stay stable through the diarizer's overlap
// matching alone.
TEST(SpeakerDiarizer, IdsStayStableWithoutAClusterWindow) {
  SpeakerDiarizerOptions o = diarizer_options();
  o.cluster_window_sec = 0.0;
  SpeakerDiarizer d(o);
  stream_script(d, d.create_stream());
}

TEST(SpeakerDiarizer, StreamsNeverShareSpeakers) {
  SpeakerDiarizer d(diarizer_options());
  const int32_t a = d.create_stream(), b = d.create_stream();
  EXPECT_EQ(b, a + 1);
  const std::vector<float> two = render({{0, 0.0, 6.0}, {1, 6.0, 12.0}}, 12.0);
  d.add_audio_to_stream(a, two.data(), two.size(), 16000);
  const std::vector<SpeakerTurn> first = d.finish_stream(a);
  std::set<uint32_t> indices;
  std::set<uint64_t> ids;
  for (const SpeakerTurn& t : first) indices.insert(t.speaker_index), ids.insert(t.speaker_id);
  ASSERT_EQ(indices, (std::set<uint32_t>{0, 1}));
  const std::vector<float> one = render({{1, 0.0, 6.0}}, 6.0);
  d.add_audio_to_stream(b, one.data(), one.size(), 16000);
  const std::vector<SpeakerTurn> second = d.finish_stream(b);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().speaker_index, 2u);
  EXPECT_FALSE(ids.count(second.front().speaker_id));
  // Calling get_turns again changes nothing.
  EXPECT_EQ(d.get_turns(b).size(), second.size());
  EXPECT_EQ(d.get_turns(b).front().speaker_id, second.front().speaker_id);
  d.free_stream(b);
  d.free_stream(99);
  EXPECT_EQ(d.create_stream(), b + 1);
}

TEST(SpeakerDiarizer, UnknownStreamsAndBadAudio) {
  SpeakerDiarizer& d = shared_diarizer();
  for (auto call : std::vector<std::function<void()>>{
           [&] { d.get_turns(7); }, [&] { d.start_stream(7); },
           [&] { d.finish_stream(7); }, [&] { d.add_audio_to_stream(7, nullptr, 0, 16000); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "SpeakerDiarizer: invalid stream ID 7");
    }
  }
  const int32_t id = d.create_stream();
  const std::vector<float> audio(8000, 0.0f);
  ::testing::internal::CaptureStderr();
  d.add_audio_to_stream(id, audio.data(), audio.size(), 0);
  d.add_audio_to_stream(id, nullptr, 100, 16000);
  d.add_audio_to_stream(id, audio.data(), 0, 16000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("speaker_diarizer.cpp:"), std::string::npos);
  EXPECT_NE(log.find(":add_audio_to_stream(): Speaker diarization refresh failed (will retry): "
                     "StreamingDiarizationSession: sample_rate must be positive\n"),
            std::string::npos);
  EXPECT_EQ(log.find("refresh failed", log.find("refresh failed") + 1), std::string::npos);
  d.add_audio_to_stream(id, audio.data(), audio.size(), 16000);  // still usable
  EXPECT_TRUE(d.get_turns(id).empty());
  d.free_stream(id);
}

TEST(SpeakerDiarizer, FailedFinalPassIsLoggedAndKeepsTheLastTurns) {
  // The poison segmentation model refuses any chunk holding a sample above 0.99: here
  // the zero-padded tail chunk that only the final pass analyses.
  SpeakerDiarizer d(diarizer_options("segmentation_poison"));
  const int32_t id = d.create_stream();
  const std::vector<float> audio = render({{0, 0.0, 6.0}, {1, 6.0, 12.0}}, 12.0);
  for (size_t offset = 0; offset < audio.size(); offset += 16000)
    d.add_audio_to_stream(id, audio.data() + offset, 16000, 16000);
  const std::vector<SpeakerTurn> before = d.get_turns(id);
  ASSERT_FALSE(before.empty());
  const std::vector<float> loud(8000, 1.0f);
  ::testing::internal::CaptureStderr();
  d.add_audio_to_stream(id, loud.data(), loud.size(), 16000);
  const std::vector<SpeakerTurn> after = d.finish_stream(id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(":finish_stream(): Final speaker diarization pass failed: "
                     "ORT output shape changed across chunks\n"),
            std::string::npos)
      << log;
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].speaker_id, before[i].speaker_id);
    EXPECT_EQ(after[i].start, before[i].start);
  }
  EXPECT_EQ(d.get_turns(id).size(), before.size());  // still usable
}

TEST(SpeakerDiarizer, CreateStreamRefusesABadCadence) {
  SpeakerDiarizerOptions o = diarizer_options();
  o.analyze_cadence = 10.5;
  SpeakerDiarizer d(o);
  EXPECT_THROW(d.create_stream(), std::runtime_error);
  EXPECT_THROW(d.diarize(nullptr, 0, 16000), std::runtime_error);
  SpeakerDiarizerOptions missing;
  EXPECT_THROW(SpeakerDiarizer{missing}, std::runtime_error);
}

TEST(SpeakerDiarizer, OneShotDiarization) {
  SpeakerDiarizer d(diarizer_options());
  EXPECT_TRUE(d.diarize(nullptr, 0, 16000).empty());  // one silent padded chunk
  const std::vector<float> audio = render(kScript, 60.0);
  const std::vector<SpeakerTurn> turns = d.diarize(audio.data(), audio.size(), 16000);
  EXPECT_EQ(check_turns(turns).size(), 3u);
  // 48 kHz input lands on the same time line.
  const std::vector<float> fast = render({{2, 1.0, 5.0}}, 6.0, 48000);
  const std::vector<SpeakerTurn> resampled = d.diarize(fast.data(), fast.size(), 48000);
  ASSERT_FALSE(resampled.empty());
  EXPECT_NEAR(resampled.front().start, 1.0, 0.1);
  EXPECT_EQ(resampled.front().speaker_index, 3u);  // after the three of the first call
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(d.diarize(audio.data(), audio.size(), -5).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                ":diarize(): Speaker diarization failed: StreamingDiarizationSession: sample_rate must be positive"),
            std::string::npos);
}

TEST(SpeakerDiarizer, LongOneShotDiarizationIsWindowed) {
  // Past the five minutes that are clustered in one piece. Two speakers take turns
  // throughout; they must keep their ids across the windows.
  std::vector<ScriptTurn> script;
  for (double t = 0; t < 480.0; t += 15.0) script.push_back({static_cast<int>(t / 15.0) % 2, t, t + 15.0});
  const std::vector<float> audio = render(script, 480.0);
  SpeakerDiarizer d(diarizer_options());
  const std::vector<SpeakerTurn> turns = d.diarize(audio.data(), audio.size(), 16000);
  std::set<uint64_t> ids;
  double last_end = 0;
  for (const SpeakerTurn& t : turns) {
    ids.insert(t.speaker_id);
    last_end = std::max(last_end, static_cast<double>(t.start + t.duration));
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_GT(last_end, 475.0);
}

TEST(SpeakerDiarizer, CallsFromSeveralThreads) {
  SpeakerDiarizer d(diarizer_options());
  const std::vector<float> audio = render({{0, 0.0, 6.0}, {1, 6.0, 12.0}}, 12.0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      const int32_t id = d.create_stream();
      for (size_t offset = 0; offset < audio.size(); offset += 16000) {
        d.add_audio_to_stream(id, audio.data() + offset, 16000, 16000);
        d.get_turns(id);
      }
      EXPECT_FALSE(d.finish_stream(id).empty());
      d.free_stream(id);
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace larkspur
