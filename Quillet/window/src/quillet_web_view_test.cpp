/*
 * Tests the web view's free functions, which need neither an engine nor a window. Menu filtering
 * is checked by table, zoom at and just beyond its bounds, and the origin list for production,
 * another origin and development.
 */
#include "quillet/window/quillet_web_view.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using K = platform::ContextMenuItemKind;

TEST(ContextMenuFilterTest, RemovesAppItemsAndTidiesSeparators) {
  // Each flag in `keep` belongs to the item at the same index. Together the rows name every kind
  // that the filter removes, so a newly removed kind needs a place here. The third row has two
  // separators around a removed item, of which only the first survives.
  struct Case {
    std::vector<K> items;
    std::vector<bool> keep;
  } cases[] = {
      {{K::reload, K::separator, K::other}, {false, false, true}},
      {{K::reload, K::goBack, K::inspectElement}, {false, false, false}},
      {{K::other, K::separator, K::downloadImage, K::separator, K::other}, {true, true, false, false, true}},
      {{K::separator, K::separator, K::other, K::separator, K::separator}, {false, false, true, false, false}},
      {{K::other, K::inspectElement}, {true, false}},
      {{K::shareMenu, K::toggleFullScreen, K::toggleEnhancedFullScreen, K::showHideMediaControls, K::downloadMedia,
        K::openMediaInNewWindow, K::openFrameInNewWindow, K::openImageInNewWindow, K::downloadLinkedFile,
        K::openLinkInNewWindow, K::goForward},
       std::vector<bool>(11, false)},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterContextMenu(c.items), c.keep);
}

TEST(PageZoomTest, StoredZoomWithinItsBounds) {
  // Both bounds are themselves accepted.
  EXPECT_EQ(pageZoom(0.5), 0.5);
  EXPECT_EQ(pageZoom(3.0), 3.0);
  EXPECT_EQ(pageZoom(1.25), 1.25);
  // 0.49 and 3.01 lie just outside; the last entry stands for no stored zoom.
  for (std::optional<double> out : {std::optional<double>(0.49), std::optional<double>(3.01),
                                    std::optional<double>(0.0), std::optional<double>()}) {
    EXPECT_EQ(pageZoom(out), 1.0);
  }
}

TEST(TrustedPageOriginsTest, TheApplicationsAndProductionOrNoneForDevelopment) {
  const WebOrigin production = OriginRules::production();
  // Dereferenced unchecked, so the text must be a valid origin.
  const WebOrigin loopback = *WebOrigin::from_string("http://127.0.0.1:8123");
  EXPECT_EQ(trustedPageOrigins(OriginRules(production, false)), std::vector<std::string>{production.description()});
  // The order matters: the application's origin comes first, then production.
  EXPECT_EQ(trustedPageOrigins(OriginRules(loopback, false)),
            (std::vector<std::string>{"http://127.0.0.1:8123", production.description()}));
  // The same origin as above, so the empty list is due to the development flag alone.
  EXPECT_TRUE(trustedPageOrigins(OriginRules(loopback, true)).empty());
}

}  // namespace
}  // namespace quillet
