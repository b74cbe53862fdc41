// The desktop services on GIO: an address that no application handles is reported back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillet/platform/gtk_desktop.h"
#include "testing/desktop_view_host.h"

namespace quillet::platform {
namespace {

namespace pt = testing;

TEST(GioUriOpener, AnAddressThatNoApplicationHandlesIsReportedWithTheReason) {
  ASSERT_TRUE(pt::startToolkit());
  auto opener = createGioUriOpener();
  std::optional<std::string> reason;
  opener->open("quillet-test-unhandled:nothing", [&](const std::string& why) { reason = why; });
  ASSERT_TRUE(pt::spinUntil([&] { return reason.has_value(); }));
  EXPECT_EQ(*reason, "No application on this computer opens \"quillet-test-unhandled:\" addresses");
}

}  // namespace
}  // namespace quillet::platform
