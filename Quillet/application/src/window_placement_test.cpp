/*
 * Runs one table of frames and areas through placedOnPointerScreen, where an empty result means
 * that the window stays where it is.
 */
#include "quillet/application/window_placement.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using platform::ScreenRect;
using platform::WindowFrame;

WindowFrame at(int x, int y, int w, int h) { return WindowFrame{WindowFrame::Position{x, y}, w, h}; }

TEST(WindowPlacementTest, ComesOntoThePointersMonitorUnlessMostOfItIsThere) {
  const ScreenRect right{1920, 0, 1280, 1000};  // a second monitor right of the first
  // The 60 % row lies exactly on the limit: x from 1600 to 2400 shares 480 columns with the area
  // from 1920, over 600 rows, so 288000 of 480000. The far-off row needs the 64-bit edge sums.
  const struct {
    const char* what;
    WindowFrame frame;
    std::optional<ScreenRect> area;
    std::optional<WindowFrame> placed;
  } cases[] = {
      {"wholly on it", at(2000, 100, 800, 600), right, std::nullopt},
      {"60 % on it stays", at(1600, 100, 800, 600), right, std::nullopt},
      {"less than 60 % moves", at(1500, 100, 800, 600), right, at(2160, 200, 800, 600)},
      {"on the other monitor", at(100, 100, 800, 600), right, at(2160, 200, 800, 600)},
      {"larger than the area is cut", at(0, 0, 1500, 1200), right, at(1920, 0, 1280, 1000)},
      {"pointer on no monitor", at(100, 100, 800, 600), std::nullopt, std::nullopt},
      {"position unknown (Wayland)", WindowFrame{std::nullopt, 800, 600}, right, std::nullopt},
      {"far off the screen", at(2147483000, 2147483000, 800, 600), right, at(2160, 200, 800, 600)},
  };
  // A failed row is reported by its text and the rows after it still run.
  for (const auto& c : cases) EXPECT_EQ(placedOnPointerScreen(c.frame, c.area), c.placed) << c.what;
}

}  // namespace
}  // namespace quillet
