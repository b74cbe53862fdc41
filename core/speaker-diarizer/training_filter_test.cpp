// Training-embedding filter: which (chunk, local speaker) embeddings the clustering learns from.
#include "speaker-diarizer/training_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zezizirad::filter_train {
namespace {

using ::testing::ElementsAre;

// One chunk of `frames` frames and two local speakers with 3-value embeddings.
struct Chunk {
  int frames;
  std::vector<float> seg;
  std::vector<float> emb = {1, 2, 3, 4, 5, 6};
  explicit Chunk(int f) : frames(f), seg(2 * f, 0.0f) {}
  // Speaker s active in frames [from, to).
  Chunk& speak(int s, int from, int to) {
    for (int f = from; f < to; ++f) seg[2 * f + s] = 1.0f;
    return *this;
  }
};

std::vector<int> selected_speakers(const Chunk& c, double ratio = 0.2) {
  std::vector<int> chunks, speakers;
  Eigen::MatrixXd train;
  filter_embeddings_train(1, c.frames, 2, 3, c.emb.data(), c.seg.data(), ratio, chunks, speakers, train);
  return speakers;
}

TEST(TrainingFilter, SelectsSpeakersHeardAloneForLongEnough) {
  struct Case {
    const char* name;
    Chunk chunk;
    std::vector<int> selected;
  };
  const std::vector<Case> cases = {
      {"alone in exactly 100 of 500 frames", Chunk(500).speak(0, 0, 100), {0}},
      {"alone in 99 frames", Chunk(500).speak(0, 0, 99), {}},
      {"99 alone, 400 overlapped", Chunk(500).speak(0, 0, 499).speak(1, 99, 499), {}},
      {"overlap counts for neither", Chunk(500).speak(0, 0, 300).speak(1, 0, 300), {}},
      {"both alone long enough", Chunk(500).speak(0, 0, 200).speak(1, 200, 400), {0, 1}},
      {"never active", Chunk(500), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selected_speakers(c.chunk), c.selected);
  }
  Chunk no_threshold(10);
  EXPECT_THAT(selected_speakers(no_threshold, 0.0), ElementsAre(0, 1));
}

TEST(TrainingFilter, NonFiniteEmbeddingsNeverEnterTraining) {
  // A NaN or infinite value would turn every distance, feature and responsibility that the
  // embedding meets into NaN; an all-NaN row is how a never-active speaker arrives.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    Chunk c(500);
    c.speak(0, 0, 200).speak(1, 200, 400);
    c.emb[4] = bad;  // one value of speaker 1
    EXPECT_THAT(selected_speakers(c), ElementsAre(0));
  }
}

TEST(TrainingFilter, OutputsShareChunkMajorOrderAndAreReplaced) {
  // Two chunks: speaker 1 of chunk 0 and both speakers of chunk 1 qualify.
  const int frames = 10;
  std::vector<float> seg(2 * frames * 2, 0.0f);
  for (int f = 0; f < 5; ++f) seg[(0 * frames + f) * 2 + 1] = 1.0f;
  for (int f = 0; f < 5; ++f) seg[(1 * frames + f) * 2 + 0] = 1.0f;
  for (int f = 5; f < 10; ++f) seg[(1 * frames + f) * 2 + 1] = 1.0f;
  std::vector<float> emb(2 * 2 * 3);
  for (std::size_t i = 0; i < emb.size(); ++i) emb[i] = 0.5f + static_cast<float>(i);
  std::vector<int> chunks = {7, 7, 7}, speakers = {7};
  Eigen::MatrixXd train = Eigen::MatrixXd::Ones(9, 9);
  for (int call = 0; call < 2; ++call) {
    filter_embeddings_train(2, frames, 2, 3, emb.data(), seg.data(), 0.2, chunks, speakers, train);
    EXPECT_THAT(chunks, ElementsAre(0, 1, 1));
    EXPECT_THAT(speakers, ElementsAre(1, 0, 1));
    Eigen::MatrixXd expected(3, 3);
    expected << 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5;
    EXPECT_EQ(train, expected);
  }
  // Nothing selected: empty lists and 0 rows of 3 columns.
  std::fill(seg.begin(), seg.end(), 0.0f);
  filter_embeddings_train(2, frames, 2, 3, emb.data(), seg.data(), 0.2, chunks, speakers, train);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(speakers.empty());
  EXPECT_EQ(train.rows(), 0);
  EXPECT_EQ(train.cols(), 3);
  filter_embeddings_train(0, frames, 2, 3, emb.data(), seg.data(), 0.2, chunks, speakers, train);
  EXPECT_EQ(train.rows(), 0);
}

}  // namespace
}  // namespace zezizirad::filter_train
