// Buffering, chunk grid, refresh cadence, relabelling and freezing of the
// streaming session, on the synthetic models.
#include "speaker-diarizer/streaming_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speaker-diarizer/diarization_test_support.h"
#include "speaker-diarizer/resample.h"

namespace zezizirad {

// Moves the stream clock without feeding audio. The freezing tests need this because their
// boundary is the clock minus the window: 130 s with a 120 s window gives 10 s.
struct SessionTestAccess {
  static void set_total_seconds(StreamingDiarizationSession& s, double t) { s.total_seconds_ = t; }
};

namespace {

using testing::model_path;
using testing::render;
using Turn = StreamingDiarizationTurn;

// Built on the first call and kept until the program ends. Sessions hold the engine by reference,
// so it has to outlive each session made from it.
ZezIziradEngine& shared_engine() {
  static ZezIziradEngine engine(ModelSources{{model_path("segmentation"), nullptr, 0},
                                             {model_path("embedding"), nullptr, 0}});
  return engine;
}

// The braces fill StreamingDiarizationConfig by position, so the argument order must follow the
// order of its fields.
StreamingDiarizationSession make_session(double analyze, double cluster, double window) {
  return StreamingDiarizationSession(shared_engine(), {analyze, cluster, window});
}

TEST(StreamingSession, ConfigurationRules) {
  // A cadence of 0 takes the chunk step of the engine, which is 1 s with these models.
  EXPECT_DOUBLE_EQ(make_session(0.0, 2.0, 0.0).effective_analyze_cadence(), 1.0);
  EXPECT_DOUBLE_EQ(make_session(10.0, 2.0, 0.0).effective_analyze_cadence(), 10.0);
  // The upper limit of 10 is itself accepted above. NaN gets its own case because ordered
  // comparisons with it are false, so it can slip through a plain range check.
  for (double bad : {10.5, -1.0, std::nan("")}) {
    try {
      make_session(bad, 2.0, 0.0);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "StreamingDiarizationConfig::analyze_cadence must be >0 and <=10");
    }
  }
  // The interval is cluster / analyze rounded to the nearest integer, with halves going to the
  // even neighbour: 5 / 2 = 2.5 gives 2, while 7 / 2 = 3.5 gives 4. Results below 1 become 1, and
  // 1e18 is capped at the int32_t maximum. The columns here run cluster first, the reverse of
  // make_session.
  struct Case { double cluster, analyze; int32_t interval; } cases[] = {
      {2, 2, 1}, {5, 2, 2}, {0, 1, 1}, {-3, 1, 1}, {7, 2, 4}, {1e18, 1, std::numeric_limits<int32_t>::max()}};
  for (const Case& c : cases)
    EXPECT_EQ(make_session(c.analyze, c.cluster, 0.0).refresh_interval_chunks(), c.interval) << c.cluster;
}

TEST(StreamingSession, ResamplesLinearlyBetweenSampleCentres) {
  const float in[3] = {0, 3, 6};
  const std::vector<float> out = resample(in, 3, 1, 2);
  // Output i reads input position (i + 0.5) * 1/2 - 0.5. For i = 1 that is 0.25, hence 0.75. The
  // first and last positions, -0.25 and 2.25, fall outside the samples and take the edge values 0
  // and 6.
  const std::vector<float> expected = {0, 0.75f, 2.25f, 3.75f, 5.25f, 6};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], expected[i]);
  for (const auto& [from, to] : {std::pair{0, 2}, std::pair{2, -1}}) {
    try {
      resample(in, 3, from, to);
      ADD_FAILURE() << from << " " << to;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "resample: bad sample rate");
    }
  }
  EXPECT_EQ(resample(in, 3, 5, 5).size(), 3u);
  // A 48 kHz block lands as a third of its samples; stream time counts the block's own.
  auto s = make_session(0.0, 2.0, 0.0);
  const std::vector<float> block(48000, 0.0f);
  s.add_audio_chunk(block.data(), block.size(), 48000);
  EXPECT_EQ(s.buffer_size(), 16000u);
  EXPECT_DOUBLE_EQ(s.total_seconds(), 1.0);
  EXPECT_THROW(s.add_audio_chunk(block.data(), block.size(), 0), std::runtime_error);
  // The rejected rate must throw before the block is appended, so the buffer keeps its earlier
  // size.
  EXPECT_EQ(s.buffer_size(), 16000u);
}

TEST(StreamingSession, HalfSecondBlocksWithTwoSecondCadences) {
  auto s = make_session(2.0, 2.0, 0.0);
  const std::vector<float> audio = render({{0, 0.0, 50.0}, {1, 50.0, 100.0}}, 100.0);
  for (int call = 1; call <= 200; ++call) {
    // Both counters are read before the call, so the checks below see what this one block caused.
    const int64_t analysed = s.chunks_analyzed();
    const int32_t generation = s.generation();
    s.add_audio_chunk(audio.data() + (call - 1) * 8000, 8000, 16000);
    const double t = 0.5 * call;
    // Full chunks complete at 10, 12, 14 s and so on. The exact comparison with 0 works because
    // multiples of 0.5 have exact binary forms.
    const bool chunk_due = t >= 10.0 && std::fmod(t - 10.0, 2.0) == 0.0;
    EXPECT_EQ(s.chunks_analyzed() - analysed, chunk_due ? 1 : 0) << t;
    // The interval is 2 / 2 = 1 chunk, so each analysed chunk brings a refresh. The first block
    // refreshes too, though no full chunk exists yet.
    EXPECT_EQ(s.generation() - generation, (call == 1 || chunk_due) ? 1 : 0) << t;
    if (call == 1) {
      EXPECT_EQ(s.last_refresh_keys(), std::vector<int64_t>{0});  // the padded tail
    }
  }
  EXPECT_GE(s.buffer_size(), 14u * 16000);
  EXPECT_LT(s.buffer_size(), 16u * 16000);
  // Trimming has to move the start by whole 2 s steps (32000 samples), or later chunks would leave
  // the grid.
  EXPECT_EQ(s.buffer_start_sample() % 32000, 0);
  // A snapshot changes nothing.
  const auto a = s.snapshot(), b = s.snapshot();
  EXPECT_EQ(a.turns, b.turns);
  EXPECT_EQ(a.generation, b.generation);
}

TEST(StreamingSession, BacklogIsWorkedOffOneChunkPerCall) {
  auto s = make_session(0.0, 2.0, 0.0);
  const std::vector<float> audio(60 * 16000, 0.0f);
  s.add_audio_chunk(audio.data(), audio.size(), 16000);
  // At a 1 s step, 60 s of audio holds 51 full chunks, yet one call analyses a single one. This
  // bounds the work per call.
  EXPECT_EQ(s.chunks_analyzed(), 1);
  EXPECT_EQ(s.generation(), 1);
  EXPECT_EQ(s.cached_chunk_keys(), std::vector<int64_t>{0});
  // Empty and null blocks return without touching the backlog, whereas one real sample below is
  // enough to trigger the next chunk.
  for (int i = 0; i < 5; ++i) s.add_audio_chunk(audio.data(), 0, 16000);
  s.add_audio_chunk(nullptr, 100, 16000);
  EXPECT_EQ(s.chunks_analyzed(), 1);
  for (int i = 2; i <= 4; ++i) {
    s.add_audio_chunk(audio.data(), 1, 16000);
    EXPECT_EQ(s.chunks_analyzed(), i);
  }
}

TEST(StreamingSession, FinalPassCoversTheZeroPaddedTail) {
  // With 25.5 s, 16 full chunks start at 0 to 15 s and end by 25 s, so a padded 17th covers the
  // last half second. With 25.0 s the 16th chunk ends exactly at the end and no tail is needed.
  for (const auto& [seconds, keys] : {std::pair{25.5, 17}, std::pair{25.0, 16}}) {
    auto s = make_session(1.0, 2.0, 0.0);
    const std::vector<float> audio = render({{0, 0.0, 12.0}, {1, 12.0, seconds}}, seconds);
    s.add_audio_chunk(audio.data(), audio.size(), 16000);
    s.end_session();
    std::vector<int64_t> expected;
    for (int k = 0; k < keys; ++k) expected.push_back(k * 16000);
    EXPECT_EQ(s.last_refresh_keys(), expected) << seconds;
    EXPECT_EQ(s.chunks_analyzed(), 16);  // the tail is analysed for the pass only
    EXPECT_EQ(s.cached_chunk_keys().size(), 16u);
  }
}

TEST(StreamingSession, FailingChunkDoesNotHoldTheBuffer) {
  // This model fails on marked audio, so the test builds its own engine rather than using the
  // shared one.
  ZezIziradEngine engine(ModelSources{{model_path("segmentation_poison"), nullptr, 0},
                                      {model_path("embedding"), nullptr, 0}});
  StreamingDiarizationSession s(engine, {0.0, 2.0, 120.0});
  std::vector<float> audio = render({{0, 0.0, 60.0}, {1, 60.0, 120.0}}, 120.0);
  audio[15 * 16000] = 1.0f;  // every chunk holding 15 s fails
  ::testing::internal::CaptureStderr();
  size_t failures = 0, largest = 0;
  for (size_t offset = 0; offset < audio.size(); offset += 8000) {
    // The loop keeps feeding after an exception, so the session must stay usable when an analysis
    // throws.
    try {
      s.add_audio_chunk(audio.data() + offset, 8000, 16000);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ORT output shape changed across chunks");
      ++failures;
    }
    largest = std::max(largest, s.buffer_size());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Chunk k covers k up to but not including k + 10 s, so chunk 5 ends just before the marked
  // sample and chunk 15 begins with it.
  EXPECT_EQ(s.chunks_given_up(), 10u);  // chunks 6 .. 15
  // The bound is 10 * 2 + 10 = 30, at most kMaxChunkAttempts exceptions per failing chunk.
  EXPECT_LE(failures, 10u * (StreamingDiarizationSession::kMaxChunkAttempts - 1) + 10);
  EXPECT_LT(largest, 30u * 16000);
  EXPECT_LT(s.buffer_size(), 13u * 16000);
  // 120 s holds 120 - 10 + 1 = 111 full chunks, and those given up are not counted as analysed.
  EXPECT_EQ(s.chunks_analyzed(), 111 - 10);
  size_t lines = 0;
  for (size_t at = log.find("skips audio"); at != std::string::npos; at = log.find("skips audio", at + 1)) ++lines;
  // Ten chunks are skipped, but the message is logged once per session.
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(s.snapshot().turns.empty());
}

// Relabelling and merging, on hand-made refresh results.
TEST(TurnRelabelling, WithoutWindowResultsPassUnchanged) {
  auto s = make_session(0.0, 2.0, 0.0);
  // Both turns cover the same five seconds, so matching would have renamed 1 to 0. With a window
  // of 0 the label stays 1 and the newer result simply replaces the older one.
  std::vector<Turn> first = {{0, 5, 0}}, second = {{0, 5, 1}};
  s.relabel_active_turns(first);
  s.merge_frozen_and_active_turns(first);
  s.relabel_active_turns(second);
  s.merge_frozen_and_active_turns(second);
  EXPECT_EQ(s.snapshot().turns, (std::vector<Turn>{{0, 5, 1}}));
  EXPECT_EQ(s.frozen_until(), 0.0);
}

TEST(TurnRelabelling, GreedyMatchingByLargestOverlap) {
  auto s = make_session(0.0, 2.0, 120.0);
  // Labels 0..3 in order of first appearance; reference label 3 covers 1-20 s and
  // reference label 1 covers 20-30 s.
  std::vector<Turn> first = {{0, 0.1, 10}, {0.1, 0.2, 11}, {0.2, 0.3, 12}, {1, 20, 13}, {20, 30, 11}};
  // With no reference yet, the raw labels 10, 11, 12, 13 become 0, 1, 2, 3, and the second turn of
  // 11 reuses 1.
  s.relabel_active_turns(first);
  EXPECT_EQ(first[3].label, 3);
  EXPECT_EQ(first[4].label, 1);
  // New 0 overlaps reference 3 by 12 s and reference 1 by 2 s; new 1 overlaps reference 3
  // by 5 s only. 0 takes 3; 1 finds 3 taken and gets the next fresh label, 4.
  std::vector<Turn> next = {{1, 3, 1}, {5, 17, 0}, {17, 20, 1}, {20, 22, 0}};
  s.relabel_active_turns(next);
  EXPECT_EQ(next, (std::vector<Turn>{{1, 3, 4}, {5, 17, 3}, {17, 20, 4}, {20, 22, 3}}));
  // A voice new in the newest audio gets a fresh label and keeps it next time.
  std::vector<Turn> third = {{5, 17, 1}, {40, 45, 0}};
  s.relabel_active_turns(third);
  EXPECT_EQ(third[1].label, 5);
  std::vector<Turn> fourth = {{41, 46, 2}};
  // 41-46 s shares 4 s with the 40-45 s turn of the previous result, which shows that the
  // reference moves on with each non-empty refresh.
  s.relabel_active_turns(fourth);
  EXPECT_EQ(fourth[0].label, 5);
  // An empty result leaves the reference alone.
  std::vector<Turn> none;
  s.relabel_active_turns(none);
  std::vector<Turn> fifth = {{41, 46, 0}};
  s.relabel_active_turns(fifth);
  // Had the empty result cleared the reference, this turn would have received a fresh label
  // instead of 5.
  EXPECT_EQ(fifth[0].label, 5);
}

TEST(TurnRelabelling, FreezingFollowsTheWindow) {
  auto s = make_session(0.0, 2.0, 120.0);
  // The boundary becomes 130 - 120 = 10 s.
  SessionTestAccess::set_total_seconds(s, 130.0);
  s.merge_frozen_and_active_turns({{1, 4, 0}, {5, 10, 1}, {8, 12, 0}, {100, 129, 1}});
  EXPECT_EQ(s.frozen_until(), 10.0);
  // The turn ending exactly at the boundary is frozen; the one crossing it stays active.
  EXPECT_EQ(s.snapshot().turns, (std::vector<Turn>{{1, 4, 0}, {5, 10, 1}, {8, 12, 0}, {100, 129, 1}}));
  // Next refresh: the stretch before the old boundary is discarded, 8-12.03 is frozen now,
  // a second copy 0.03 s longer is a near-duplicate, and the boundary never moves back.
  SessionTestAccess::set_total_seconds(s, 135.0);
  s.merge_frozen_and_active_turns({{2, 4, 1}, {8, 12.03, 0}, {8, 12.06, 0}, {100, 131, 1}});
  EXPECT_EQ(s.frozen_until(), 15.0);
  EXPECT_EQ(s.snapshot().turns,
            (std::vector<Turn>{{1, 4, 0}, {5, 10, 1}, {8, 12.03, 0}, {100, 131, 1}}));
  // The clock now gives a boundary of 0 s, below the 15 s already reached, so the old one must
  // hold.
  SessionTestAccess::set_total_seconds(s, 120.0);
  s.merge_frozen_and_active_turns({});
  EXPECT_EQ(s.frozen_until(), 15.0);
  // The 100-131 s turn was still active, so the empty result drops it.
  EXPECT_EQ(s.snapshot().turns.size(), 3u);  // only the frozen turns remain
}

TEST(TurnRelabelling, NearDuplicatesAreFrozenOnce) {
  std::vector<Turn> frozen = {{8, 12, 0}};
  // Start and end differ by 0.02 and 0.03 s, close enough to count as the same turn. A 0.06 s
  // difference or another label below makes a new one.
  StreamingDiarizationSession::append_frozen_turn_if_new(frozen, {8.02, 12.03, 0});
  EXPECT_EQ(frozen.size(), 1u);
  StreamingDiarizationSession::append_frozen_turn_if_new(frozen, {8, 12.06, 0});
  StreamingDiarizationSession::append_frozen_turn_if_new(frozen, {8, 12, 1});
  EXPECT_EQ(frozen.size(), 3u);
}

}  // namespace
}  // namespace zezizirad
