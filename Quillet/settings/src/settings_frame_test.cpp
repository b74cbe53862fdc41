/*
 * Checks which saved texts give back a frame or a size, using two monitors side by side with
 * different heights.
 */
#include "quillet/settings/settings_frame.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using platform::WindowFrame;

TEST(SettingsFrameTest, SavedFrameOffEveryMonitorOrUnreadableOpensCentred) {
  const std::vector<platform::ScreenRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  auto at = [](int x, int y, int w, int h) { return WindowFrame{WindowFrame::Position{x, y}, w, h}; };
  EXPECT_EQ(restoredFrame("100 100 640 480", monitors), at(100, 100, 640, 480));
  // Lies on the second monitor, which ends at 3200 by 1024, so 200 across and 124 down remain
  // visible.
  EXPECT_EQ(restoredFrame("3000 900 620 460", monitors), at(3000, 900, 620, 460));
  EXPECT_EQ(restoredFrame("10 10 100 100", monitors), at(10, 10, 620, 460));
  // "1900 1060" shows only 20 by 20 on the first monitor and starts below the second's bottom edge
  // at 1024. "-700 0" ends at x = -80, and "640 480" has no position.
  for (const char* off : {"5000 5000 620 460", "1900 1060 620 460", "-700 0 620 460", "640 480", "x y 1 2", ""}) {
    EXPECT_EQ(restoredFrame(off, monitors), std::nullopt) << off;
  }
  EXPECT_EQ(restoredFrame(std::nullopt, monitors), std::nullopt);
  EXPECT_EQ(restoredFrame("10 10 620 460", {}), std::nullopt);
}

// Where the window system does not tell positions (Wayland) only the size is saved, and
// only the size comes back.
TEST(SettingsFrameTest, TheSizeAloneComesBackWithOrWithoutAPosition) {
  // A saved size below the minimum, such as 10 by 20, comes back as 620 by 460.
  const struct {
    std::optional<std::string_view> saved;
    std::optional<WindowFrame> size;
  } cases[] = {
      {"700 500", WindowFrame{std::nullopt, 700, 500}},
      {"100 100 700 500", WindowFrame{std::nullopt, 700, 500}},
      {"10 20", WindowFrame{std::nullopt, 620, 460}},
      {"x y", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(restoredSize(c.saved), c.size) << c.saved.value_or("(none)");
}

}  // namespace
}  // namespace quillet
