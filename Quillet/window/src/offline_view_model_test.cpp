/*
 * Checks both models without waiting on a real clock: the loop is advanced by hand, so the delayed
 * hide can be pinned to the millisecond. The bar tests cover truncation, rejected values and timer
 * cancellation, and the last test covers the text for each offline reason.
 */
#include "quillet/window/offline_view_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/manual_loop.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(ModelDownloadBarTest, TextsAndFractions) {
  EXPECT_EQ(modelBarText(0.4567), "Downloading the more accurate transcription model\u2026 45%");
  EXPECT_EQ(modelBarText(0.999), "Downloading the more accurate transcription model\u2026 99%");
  EXPECT_EQ(modelBarText(0), "Downloading the more accurate transcription model\u2026 0%");
  platform::testing::ManualLoop loop;
  ModelDownloadBarModel bar(loop);
  bar.show(0.4567);
  EXPECT_TRUE(bar.shown());
  EXPECT_DOUBLE_EQ(bar.fraction(), 0.4567);
  // Non-finite values are ignored, so the 45% text must survive both calls.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    bar.show(bad);
    EXPECT_EQ(bar.text(), modelBarText(0.4567));
  }
}

TEST(ModelDownloadBarTest, HidesFourSecondsAfterCompletionUnlessUpdated) {
  platform::testing::ManualLoop loop;
  ModelDownloadBarModel bar(loop);
  int changes = 0;
  bar.onChange = [&] { ++changes; };
  bar.show(1.0);
  EXPECT_EQ(bar.text(), kModelBarReady);
  EXPECT_EQ(bar.fraction(), 1.0);
  loop.advance(3999ms);
  EXPECT_TRUE(bar.shown());
  // 3999 ms plus 1 ms lands exactly on the four-second deadline.
  loop.advance(1ms);
  EXPECT_FALSE(bar.shown());

  bar.show(1.0);
  loop.advance(2s);
  bar.show(0.5);  // a new value keeps it shown
  // The first deadline would fall two seconds into this wait, so a visible bar shows that its
  // timer was cancelled.
  loop.advance(10s);
  EXPECT_TRUE(bar.shown());
  bar.show(1.0);
  bar.show(std::nullopt);  // hides at once and cancels the pending hide
  EXPECT_FALSE(bar.shown());
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_GT(changes, 0);
}

TEST(OfflineViewModelTest, TextsByReason) {
  OfflineViewModel view;
  EXPECT_TRUE(view.text().empty());
  view.show(OfflineReason::not_connected);
  EXPECT_EQ(view.text(), "You're offline. Quillet will reconnect when this computer is back online.");
  view.show(OfflineReason::no_answer);
  EXPECT_EQ(view.text(), "Quillet didn't answer. Check your connection and try again.");
  view.hide();
  EXPECT_FALSE(view.shown());
}

}  // namespace
}  // namespace quillet
