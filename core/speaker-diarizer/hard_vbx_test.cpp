// Hard VBx clustering end to end on small synthetic meetings.
#include "speaker-diarizer/hard_vbx.h"
#include "comma_locale.h"

#include "speaker-diarizer/clustering_test_data.h"
#include "speaker-diarizer/parity.h"
#include "speaker-diarizer/parity_test.h"
#include "speaker-diarizer/training_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

namespace zezizirad::clustering_vbx {
namespace {

using testing::make_meeting;
using testing::Meeting;
using testing::ScopedParityEnv;
using ::testing::ThrowsMessage;
using Who = std::vector<std::vector<int>>;
constexpr std::int32_t kNo = kNotAssigned;

// The model is built on the first call and shared by all tests through a const reference; a test
// that needs a changed model must copy it.
const plda_vbx::PldaModel& model() {
  static const plda_vbx::PldaModel m = testing::shipped_plda();
  return m;
}

// The output starts empty, so each use also relies on the clustering to size it.
std::vector<std::int32_t> cluster(const Meeting& m, const VbxClusteringParams& params = {}) {
  std::vector<std::int32_t> out;
  vbx_clustering_hard(model(), params, m.chunks, m.frames, m.slots, m.dim, m.embeddings.data(),
                      m.segmentations.data(), out);
  return out;
}

// Runs the clustering with parity lines on and returns what it wrote to standard error.
std::string parity_output(const Meeting& m, const char* env, const VbxClusteringParams& params = {}) {
  // The variable must be set before the call, because the clustering reads the parity level while
  // it runs. A null env stands for an unset variable.
  ScopedParityEnv scoped(env);
  ::testing::internal::CaptureStderr();
  cluster(m, params);
  return ::testing::internal::GetCapturedStderr();
}

// A line without the field records a failure and returns -1, which no real count equals, instead
// of letting std::stoi throw on an empty match.
int kvb_of(const std::string& line) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(line, match, std::regex(" Kvb=(\\d+) "))) << line;
  return match.empty() ? -1 : std::stoi(match[1]);
}

// Every active slot carries its speaker's cluster, one distinct cluster per speaker; silent
// slots are not assigned.
void expect_speakers(const std::vector<std::int32_t>& out, const Who& who) {
  // Cluster numbers themselves are not prescribed. The map remembers the first cluster seen for
  // each speaker, and the set catches two speakers that landed on the same one.
  std::map<int, std::int32_t> cluster_of;
  std::set<std::int32_t> used;
  for (std::size_t c = 0; c < who.size(); ++c) {
    for (std::size_t s = 0; s < who[c].size(); ++s) {
      const std::int32_t got = out[c * who[c].size() + s];
      SCOPED_TRACE(::testing::Message() << "chunk " << c << " slot " << s);
      if (who[c][s] < 0) {
        EXPECT_EQ(got, kNo);
        continue;
      }
      // A failed ASSERT leaves only this helper, not the calling test.
      ASSERT_GE(got, 0);
      // emplace does not overwrite, so it->second is the cluster from the speaker's first slot,
      // and any later slot with another cluster fails the comparison.
      auto [it, added] = cluster_of.emplace(who[c][s], got);
      EXPECT_EQ(it->second, got);
      if (added) {
        EXPECT_TRUE(used.insert(got).second) << "two speakers share cluster " << got;
      }
    }
  }
}

// Rows are chunks, columns are slots, and values are speakers, with -1 for a silent slot. The 8
// chunks hold 24 slots, 16 of them active, which is the T_train=16 that other tests expect.
const Who kMeeting = {{0, 1, -1}, {0, -1, 2}, {1, 2, -1}, {0, 1, 2},
                      {-1, 1, -1}, {2, 0, -1}, {0, -1, -1}, {1, 2, 0}};

TEST(HardVbx, RecoversTheSpeakersOfAMeeting) {
  const Meeting m = make_meeting(kMeeting, 100);
  const std::vector<std::int32_t> out = cluster(m);
  ASSERT_EQ(out.size(), 24u);
  expect_speakers(out, kMeeting);
  // Together with one distinct cluster per speaker, a largest index of 2 means the three speakers
  // use exactly clusters 0, 1 and 2.
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 2);
  EXPECT_EQ(cluster(m), out);  // equal inputs, equal outputs
  // The 8-bit overload must agree element by element, including -2 for silent slots.
  std::vector<std::int8_t> narrow;
  vbx_clustering_hard(model(), {}, m.chunks, m.frames, m.slots, m.dim, m.embeddings.data(),
                      m.segmentations.data(), narrow);
  EXPECT_EQ(std::vector<std::int32_t>(narrow.begin(), narrow.end()), out);
}

TEST(HardVbx, FewerThanTwoTrainingEmbeddingsPutEveryPairInClusterZero) {
  struct Case {
    const char* name;
    Who who;
    const char* line;
  };
  // The two cases sit just below the limit of two training embeddings, with none and with one. The
  // expected text is the whole line, so a change to its wording or field order fails here.
  const std::vector<Case> cases = {
      {"all silent", {{-1, -1, -1}, {-1, -1, -1}},
       "[PYANNOTE_CPP_PARITY] vbxi skip: filtered_train_T=0 chunks=2 frames=100 speakers=3 dim=256\n"},
      {"one training embedding", {{-1, 4, -1}, {-1, -1, -1}},
       "[PYANNOTE_CPP_PARITY] vbxi skip: filtered_train_T=1 chunks=2 frames=100 speakers=3 dim=256\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Meeting m = make_meeting(c.who, 100);
    // Silent slots are 0 as well, unlike in a full run, where they hold kNotAssigned.
    EXPECT_EQ(cluster(m), std::vector<std::int32_t>(6, 0));
    EXPECT_EQ(parity_output(m, "1"), c.line);
  }
}

// Tools compare the parity lines: their numbers keep '.' under a locale that writes "0,5".
TEST(HardVbx, ParityLineNumbersKeepTheirPointUnderADecimalCommaLocale) {
  const Meeting m = make_meeting(kMeeting, 100);
  quillet::testing::CommaLocale comma;
  // Without an active comma locale the checks below would pass without testing anything.
  ASSERT_TRUE(comma.active());
  const std::string line = parity_output(m, "1");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(line, match, std::regex(" vbx_last_elbo_delta=(\\S+) "))) << line;
  const std::string delta = match[1].str();
  EXPECT_EQ(delta.find(','), std::string::npos) << line;
  EXPECT_NE(delta.find_first_of(".e"), std::string::npos) << line;  // a delta with a fraction shows the point
}

TEST(HardVbx, LocalSpeakersBeyondTheClustersOfAChunkAreNotAssigned) {
  // Slots 0 and 2 of chunk 0 both hold speaker 0 (as when the segmentation splits one
  // voice): the Hungarian step gives cluster 0's speaker to only one of them.
  struct Case {
    const char* name;
    Who who;
  };
  const std::vector<Case> cases = {
      {"one speaker in all", {{0, -1, 0}, {0, -1, -1}, {-1, 0, -1}}},
      {"two speakers", {{0, 1, 0}, {0, 1, -1}, {1, 0, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Meeting m = make_meeting(c.who, 90);
    const std::vector<std::int32_t> out = cluster(m);
    // out[3] is slot 0 of chunk 1, which holds speaker 0 in both cases, so it serves as the
    // reference cluster. The multiset leaves open which of the two competing slots wins: one must
    // match out[3], the other must be unassigned.
    const std::multiset<std::int32_t> chunk0 = {out[0], out[2]};
    EXPECT_EQ(chunk0.count(kNo), 1u);
    EXPECT_EQ(chunk0.count(out[3]), 1u);  // the other carries speaker 0's cluster
  }
}

TEST(HardVbx, SilentLocalSpeakersAreNotAssignedOnBothPaths) {
  Meeting m = make_meeting(kMeeting, 100);
  // Slot 2 of chunk 4 has a valid embedding of speaker 2 but no activity at all.
  Meeting donor = make_meeting(kMeeting, 100);
  // Without the silence rule this copied embedding would score best against speaker 2's cluster,
  // so an assigned slot would show that activity was ignored.
  std::copy(donor.embedding(1, 2), donor.embedding(1, 2) + m.dim, m.embedding(4, 2));
  for (bool hungarian : {true, false}) {
    SCOPED_TRACE(hungarian ? "hungarian" : "argmax");
    VbxClusteringParams params;
    params.assign_with_hungarian = hungarian;
    const std::vector<std::int32_t> out = cluster(m, params);
    // Element 14 is chunk 4, slot 2, the slot that received the copied embedding.
    EXPECT_EQ(out[4 * 3 + 2], kNo);
    expect_speakers(out, kMeeting);
  }
}

TEST(HardVbx, VbxMergesAnOverSplitStartAndZeroIterationsKeepIt) {
  // A threshold of 0 leaves every training embedding its own agglomerative cluster.
  const Meeting m = make_meeting(kMeeting, 100);
  VbxClusteringParams params;
  // The 16 training embeddings therefore enter VBx as 16 clusters, and only its iterations can
  // bring them down to 3.
  params.threshold = 0.0;
  const std::string refined = parity_output(m, "1", params);
  EXPECT_EQ(kvb_of(refined), 3) << refined;
  expect_speakers(cluster(m, params), kMeeting);
  // With no iterations the priors stay as initialised, and all 16 pass the cut on small priors.
  params.max_iters = 0;
  const std::string kept = parity_output(m, "1", params);
  EXPECT_EQ(kvb_of(kept), 16) << kept;  // T_train
}

TEST(HardVbx, SpeakerCountBoundsReclusterWithKmeans) {
  const Meeting m = make_meeting(kMeeting, 100);
  struct Case {
    const char* name;
    int min_speakers, max_speakers, num_speakers;
    std::int32_t largest;
  };
  // VBx alone finds 3 speakers in this meeting, so the first three cases go through K-means, to 2,
  // 2 and 5 clusters. The last asks for the 3 already found and keeps the VBx centroids. The field
  // largest is the count minus one.
  const std::vector<Case> cases = {
      {"fixed count below VBx's", 1, 1000000000, 2, 1},
      {"upper bound", 1, 2, -1, 1},
      {"lower bound", 5, 1000000000, -1, 4},
      {"fixed count equal to VBx's", 1, 1000000000, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VbxClusteringParams params;
    params.min_speakers = c.min_speakers;
    params.max_speakers = c.max_speakers;
    params.num_speakers = c.num_speakers;
    const std::vector<std::int32_t> out = cluster(m, params);
    std::int32_t largest = -1;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // This undoes the flat index: element 14 is chunk 14 / 3 = 4, slot 14 % 3 = 2.
      if (kMeeting[i / 3][i % 3] < 0) {
        EXPECT_EQ(out[i], kNo);
      } else {
        EXPECT_GE(out[i], 0);
      }
      largest = std::max(largest, out[i]);
    }
    // Only an upper limit is checked, because a centroid need not be the best match of any slot.
    EXPECT_LE(largest, c.largest);
    EXPECT_EQ(cluster(m, params), out);  // the seeded generator makes it repeatable
  }
}

// T distinct speakers, one per chunk in slot 0; min_speakers above T: each training
// embedding becomes its own centroid and assignment is argmax.
Meeting one_speaker_per_chunk(int chunks) {
  // Each chunk has two slots and the second stays silent, so the speaker of chunk c is found at
  // element 2 * c of the result.
  Who who(static_cast<std::size_t>(chunks), {-1, -1});
  for (int c = 0; c < chunks; ++c) who[c][0] = c;
  return make_meeting(who, 50, 11, 0.01f, chunks);
}

TEST(HardVbx, MinSpeakersAboveTheTrainingCountGivesEachEmbeddingItsOwnCentroid) {
  Meeting m = one_speaker_per_chunk(5);
  // Slot 1 of chunk 0: speaker 3 again, active but only over speaker 0 (who is still alone
  // in half the frames), so not trained on.
  for (int f = 0; f < m.frames / 2; ++f) m.activity(0, f, 1) = 1.0f;
  std::copy(m.embedding(3, 0), m.embedding(3, 0) + m.dim, m.embedding(0, 1));
  VbxClusteringParams params;
  // Eight exceeds the five training embeddings, so VBx must fall short of the minimum and K-means
  // runs.
  params.min_speakers = 8;
  const std::vector<std::int32_t> out = cluster(m, params);
  // Elements come in pairs per chunk. The even ones count 0 to 4, one centroid per training row in
  // order. Element 1 is 3 because the untrained slot is still scored and matches speaker 3; argmax
  // would also let it share a cluster within the chunk.
  EXPECT_THAT(out, ::testing::ElementsAre(0, 3, 1, kNo, 2, kNo, 3, kNo, 4, kNo));
}

TEST(HardVbx, ClusterIndicesAbove127AreNotWrappedIntoEightBits) {
  const Meeting m = one_speaker_per_chunk(150);
  VbxClusteringParams params;
  // The minimum lies above the 150 training embeddings, so each chunk keeps its own cluster and
  // the indices reach 149, past the 8-bit limit of 127.
  params.min_speakers = 160;
  const std::vector<std::int32_t> out = cluster(m, params);
  for (int c = 0; c < 150; ++c) EXPECT_EQ(out[2 * c], c) << c;
  std::vector<std::int8_t> narrow;
  EXPECT_THAT(
      [&] {
        vbx_clustering_hard(model(), params, m.chunks, m.frames, m.slots, m.dim,
                            m.embeddings.data(), m.segmentations.data(), narrow);
      },
      ThrowsMessage<std::runtime_error>(
          "vbx_clustering_hard: cluster index 149 does not fit an 8-bit cluster array"));
  // 150 chunks of two slots give 300 elements, all zero: the indices that would have fitted are
  // not copied either.
  EXPECT_EQ(narrow, std::vector<std::int8_t>(300, 0));
}

TEST(HardVbx, NonFiniteEmbeddingsCannotPoisonTheClustering) {
  // The meeting plus a chunk whose three speakers speak alone long enough to be trained on,
  // but whose embeddings hold a NaN, an infinity, and nothing but NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Who who = kMeeting;
  who.push_back({1, 0, 2});
  Meeting m = make_meeting(who, 100);
  // One NaN is enough to make the embedding's score against every centroid NaN, just as a row of
  // nothing but NaN does.
  m.embedding(8, 0)[17] = nan;
  m.embedding(8, 1)[3] = inf;
  std::fill(m.embedding(8, 2), m.embedding(8, 2) + m.dim, nan);
  // Both signs of infinity are tried in the same element, while the two NaN embeddings stay in
  // place.
  for (float bad : {inf, -inf}) {
    m.embedding(8, 1)[3] = bad;
    std::vector<std::int32_t> out;
    ASSERT_NO_THROW(out = cluster(m));
    const std::vector<std::int32_t> clean = cluster(make_meeting(kMeeting, 100));
    // The first 24 elements must equal a run without the ninth chunk, so the bad rows may not
    // shift the clusters of the good ones.
    EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + 24), clean);
    for (int s = 0; s < 3; ++s) {
      // The unusable slots have no meaningful speaker, so any existing cluster or kNotAssigned is
      // accepted.
      EXPECT_TRUE(out[24 + s] == kNo || (out[24 + s] >= 0 && out[24 + s] <= 2)) << out[24 + s];
    }
  }
}

TEST(HardVbx, FailuresCarryTheirMessagesAndLeaveZeros) {
  const Meeting m = make_meeting(kMeeting, 100);
  // These embeddings are 128 wide, while the model takes 256, so the PLDA step refuses them.
  const Meeting narrow = make_meeting(kMeeting, 100, 7, 0.01f, 8, 128);
  // The copy keeps the shared model intact; cutting phi to 100 entries leaves fewer than there are
  // feature columns.
  plda_vbx::PldaModel short_phi = model();
  short_phi.phi.conservativeResize(100);
  VbxClusteringParams euclidean;
  euclidean.metric_is_cosine = false;
  struct Case {
    const char* name;
    const plda_vbx::PldaModel* plda;
    VbxClusteringParams params;
    const Meeting* meeting;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not cosine", &model(), euclidean, &m, "only cosine metric supported in cpp clustering"},
      {"embedding width", &model(), {}, &narrow, "embedding dimension mismatch for xvec_tf"},
      {"short phi", &short_phi, {}, &m, "PLDA phi shorter than PLDA feature dimension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrong size and non-zero contents show that the call itself resizes and zeroes the output
    // before it fails.
    std::vector<std::int32_t> out = {5, 5};
    const Meeting& in = *c.meeting;
    EXPECT_THAT(
        [&] {
          vbx_clustering_hard(*c.plda, c.params, in.chunks, in.frames, in.slots, in.dim,
                              in.embeddings.data(), in.segmentations.data(), out);
        },
        ThrowsMessage<std::runtime_error>(c.message));
    EXPECT_EQ(out, std::vector<std::int32_t>(24, 0));
  }
  std::vector<std::int32_t> out;
  // The negative chunk count is refused before either null pointer is read.
  EXPECT_THROW(vbx_clustering_hard(model(), {}, -1, 100, 3, 256, nullptr, nullptr, out),
               std::runtime_error);
}

TEST(HardVbx, ParityLineForTheListedValues) {
  const Meeting m = make_meeting(kMeeting, 100);
  // The features the line fingerprints, computed apart from the clustering.
  std::vector<int> chunks, speakers;
  Eigen::MatrixXd train;
  // The 0.2 repeats the default min_active_ratio; another value could select other training rows
  // and change the fingerprint.
  filter_train::filter_embeddings_train(m.chunks, m.frames, m.slots, m.dim, m.embeddings.data(),
                                        m.segmentations.data(), 0.2, chunks, speakers, train);
  // Row-major floats match the layout that the clustering fingerprints; column order would visit
  // other values.
  const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> fea =
      model()(train).cast<float>();
  const std::string fp = parity::fingerprint_float32(fea.data(), fea.size(), 409);
  // Counts and the fingerprint must match exactly, while the iteration count and the last delta
  // are matched only by form.
  const std::regex line(
      "\\[PYANNOTE_CPP_PARITY\\] vbxi C=8 F=100 S=3 dim=256 T_train=16 Kvb=3 "
      "max_hard_cluster=2 vbx_iters=\\d+ vbx_last_elbo_delta=(-?[0-9.]+(e[-+]\\d+)?) fea_fp=" +
      fp + "\n");
  for (const char* value : {"1", "2", "10", "2x"}) {
    SCOPED_TRACE(value);
    const std::string written = parity_output(m, value);
    // regex_match covers the whole captured text, so any extra output on standard error fails too.
    EXPECT_TRUE(std::regex_match(written, line)) << written;
  }
  // The values in this list print nothing. Those in the list above all begin with 1 or 2, while
  // none here does: even 01 is silent.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "3", "01"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ(parity_output(m, value), "");
  }
}

}  // namespace
}  // namespace zezizirad::clustering_vbx
