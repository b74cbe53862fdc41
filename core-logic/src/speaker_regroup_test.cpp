/*
 * Tests regroup, changes and turns on short lists whose overlaps can be added up by hand. The
 * cases cover empty input, ties, the matching of labels to old numbers, the numbering of new
 * labels and the clipping to a window.
 */
#include "quillet/speaker_regroup.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using SpeakerRegroup::Line;
using SpeakerRegroup::Segment;
using Changes = std::map<std::uint64_t, int>;
using Labels = std::map<std::string, int>;

TEST(SpeakerRegroupTest, EmptyInputs) {
  // A line is written as id, start, end and speaker; a segment as start, end and label.
  const std::vector<Line> lines{{1, 0, 2, 0}};
  auto r = SpeakerRegroup::regroup(lines, {});
  EXPECT_TRUE(r.labels.empty());
  EXPECT_TRUE(r.changes.empty());
  EXPECT_TRUE(SpeakerRegroup::changes({}, {{0, 1, "A"}}).empty());

  // Appearance means start time and not place in the list: B starts at 1 and gets 0, though A is
  // listed first.
  r = SpeakerRegroup::regroup({}, {{5, 6, "A"}, {1, 2, "B"}});
  EXPECT_EQ(r.labels, (Labels{{"B", 0}, {"A", 1}})) << "numbered by first appearance";
  EXPECT_TRUE(r.changes.empty());
}

TEST(SpeakerRegroupTest, LineTakesTheLabelOfTheLongestOverlap) {
  auto r = SpeakerRegroup::regroup({{7, 0, 4, std::nullopt}}, {{0, 1, "A"}, {1, 4, "B"}});
  EXPECT_EQ(r.changes, (Changes{{7, r.labels.at("B")}}));
  // Both segments cover 2 s of the line. B wins by being listed first, even though A starts
  // earlier.
  r = SpeakerRegroup::regroup({{7, 0, 4, std::nullopt}}, {{2, 4, "B"}, {0, 2, "A"}});
  EXPECT_EQ(r.changes, (Changes{{7, r.labels.at("B")}})) << "the first of equal overlaps";
}

TEST(SpeakerRegroupTest, KeepsNumbersByGreatestSharedTime) {
  // (A,0)=10 s, (B,0)=8 s, (B,1)=5 s: A keeps 0, B gets 1.
  const std::vector<Line> lines{
      {1, 0, 10, 0}, {2, 10, 18, 0}, {3, 18, 23, 1}};
  const std::vector<Segment> segments{{0, 10, "A"}, {10, 23, "B"}};
  auto r = SpeakerRegroup::regroup(lines, segments);
  EXPECT_EQ(r.labels, (Labels{{"A", 0}, {"B", 1}}));
  EXPECT_EQ(r.changes, (Changes{{2, 1}}));

  // Equal weights: A wins by text order, B gets a new number.
  r = SpeakerRegroup::regroup({{1, 0, 5, 0}, {2, 5, 10, 0}}, {{5, 10, "B"}, {0, 5, "A"}});
  EXPECT_EQ(r.labels, (Labels{{"A", 0}, {"B", 1}}));
  EXPECT_EQ(r.changes, (Changes{{2, 1}}));
}

TEST(SpeakerRegroupTest, NewLabelsNumberedAfterTheGreatestCarriedNumber) {
  const std::vector<Line> lines{
      {1, 0, 2, 0},     // overlaps nothing: keeps 0, no change
      {2, 10, 12, 3},   // A
      {3, 12, 13, std::nullopt},  // A, no speaker: listed
      {4, 30, 30, 0},  // zero length: overlaps nothing
  };
  const std::vector<Segment> segments{{40, 41, "C"}, {10, 13, "A"}, {20, 21, "B"}};
  const auto r = SpeakerRegroup::regroup(lines, segments);
  EXPECT_EQ(r.labels, (Labels{{"A", 3}, {"B", 4}, {"C", 5}}));
  EXPECT_EQ(r.changes, (Changes{{3, 3}}));
  EXPECT_EQ(SpeakerRegroup::changes(lines, segments), r.changes);
}

TEST(SpeakerRegroupTest, TurnsInAWindow) {
  const Labels labels{{"A", 2}, {"B", 0}};
  const std::vector<Segment> segments{
      {8, 12, "A"}, {20, 25, "A"}, {12, 14, "Z"}, {15, 30, "B"}, {5, 10, "B"}};
  // The A from 20 to 25 and the B from 5 to 10 only touch the window's edges and drop out. Z has
  // no number, and the B from 15 to 30 is cut to 15 to 20.
  EXPECT_EQ(SpeakerRegroup::turns(10, 20, segments, labels),
            (std::vector<SpeakerTurn>{{0, 2, 2}, {5, 10, 0}}));
}

}  // namespace
}  // namespace quillet
