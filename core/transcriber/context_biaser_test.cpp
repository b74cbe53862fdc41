/*
 * Drives the biaser with small hand-made token sequences, moves it with advance() and reads the
 * boosts back from a zeroed logit vector. Each test builds its own biaser, so no state passes
 * between them. The expected boosts fit boost * (1 + ln(depth)), where depth is the position in
 * the term of the token being raised.
 */
#include "transcriber/context_biaser.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspur {
namespace {

// Logits of zeros after one apply(), so each entry is the boost it received.
std::vector<float> boosts(ContextBiaser& biaser, int vocab = 12) {
  std::vector<float> logits(static_cast<size_t>(vocab), 0.0f);
  biaser.apply(logits.data(), vocab);
  return logits;
}

TEST(ContextBiaser, DeeperPartialMatchesRaiseTheirContinuationsMore) {
  ContextBiaser biaser;
  biaser.add_token_sequence({5, 7, 9});
  biaser.add_token_sequence({5, 8});
  biaser.reset();

  std::vector<float> b = boosts(biaser);
  EXPECT_FLOAT_EQ(b[5], 2.0f);
  EXPECT_FLOAT_EQ(b[7] + b[8] + b[9], 0.0f);

  // The root stays active beside the node for 5, so 5 can still start a term at 2.0, while the
  // second tokens 7 and 8 get 2 * (1 + ln 2) = 3.3863.
  biaser.advance(5);
  b = boosts(biaser);
  EXPECT_FLOAT_EQ(b[5], 2.0f);
  EXPECT_NEAR(b[7], 3.3863f, 1e-4);
  EXPECT_NEAR(b[8], 3.3863f, 1e-4);

  // The third token gets 2 * (1 + ln 3) = 4.1972; 8 drops back to zero because its branch was
  // left.
  biaser.advance(7);
  b = boosts(biaser);
  EXPECT_FLOAT_EQ(b[5], 2.0f);
  EXPECT_NEAR(b[9], 4.1972f, 1e-4);
  EXPECT_FLOAT_EQ(b[7] + b[8], 0.0f);

  biaser.advance(9);  // the completed term has no continuation
  b = boosts(biaser);
  EXPECT_FLOAT_EQ(b[5], 2.0f);
  EXPECT_FLOAT_EQ(b[9], 0.0f);
  biaser.advance(3);
  EXPECT_EQ(biaser.get_active_states(), std::vector<int32_t>{0});
}

TEST(ContextBiaser, TokenReachedFromTwoMatchesGetsTheLargerBoostNotTheSum) {
  ContextBiaser biaser;
  // After one 5, the same token both starts the term (2.0) and continues it (3.3863); a sum would
  // give 5.3863.
  biaser.add_token_sequence({5, 5});
  biaser.advance(5);
  EXPECT_NEAR(boosts(biaser)[5], 3.3863f, 1e-4);
}

TEST(ContextBiaser, TokensOutsideTheVocabularyAndNullLogitsAreLeftAlone) {
  ContextBiaser biaser;
  biaser.add_token_sequence({3, 20});
  biaser.add_token_sequence({-4});
  biaser.apply(nullptr, 12);
  biaser.advance(3);
  const std::vector<float> b = boosts(biaser, 12);  // 20 and -4 would be out of bounds
  EXPECT_FLOAT_EQ(b[3], 2.0f);
}

TEST(ContextBiaser, CountsDuplicatesClearsAndRebuildsItsTableWhenTheBoostChanges) {
  ContextBiaser biaser;
  biaser.add_token_sequence({1, 2});
  biaser.add_token_sequence({1, 2});
  // The repeated sequence is counted but adds no node, and the empty one is not counted: root, 1
  // and 2 make three nodes.
  biaser.add_token_sequence({});
  EXPECT_EQ(biaser.get_sequence_count(), 2u);
  EXPECT_EQ(biaser.node_count(), 3u);

  EXPECT_FLOAT_EQ(boosts(biaser)[1], 2.0f);
  biaser.boost = 5.0f;
  EXPECT_FLOAT_EQ(boosts(biaser)[1], 5.0f);

  biaser.clear();
  EXPECT_EQ(biaser.get_sequence_count(), 0u);
  EXPECT_FLOAT_EQ(biaser.boost, 5.0f);
  biaser.advance(1);
  EXPECT_EQ(biaser.get_active_states(), std::vector<int32_t>{0});
  EXPECT_FLOAT_EQ(boosts(biaser)[1], 0.0f);
}

TEST(ContextBiaser, SpellingVariantsOfATerm) {
  struct Case {
    const char* term;
    std::vector<std::string> variants;
  };
  const Case cases[] = {
      {"  Acme Cloud\t", {"Acme Cloud", " Acme Cloud"}},
      {"\xE2\x96\x81" "Acme", {"\xE2\x96\x81" "Acme"}},
      {" \t  ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContextBiaser::variants_for_term(c.term), c.variants) << c.term;
  }
}

}  // namespace
}  // namespace larkspur
