/*
 * Covers the handler list's text form, the transport cap check and the user agent suffix. The
 * malformed cases are tried one by one, and each has to make the whole list fail.
 */
#include "quillet/platform/message_handlers.h"

#include <gtest/gtest.h>

#include "quillet/platform/web_engine.h"

namespace quillet::platform {
namespace {

TEST(MessageHandlersTest, EncodeDecodeRoundTrip) {
  std::vector<MessageHandlerSpec> handlers = {{"quillet", 8388608}, {"quilletPrint", 67108864}};
  auto text = encodeHandlers(handlers);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "quillet=8388608;quilletPrint=67108864");
  EXPECT_EQ(decodeHandlers(*text), handlers);
  EXPECT_EQ(decodeHandlers(""), std::vector<MessageHandlerSpec>{});
}

TEST(MessageHandlersTest, MalformedListsAreRefusedWhole) {
  // 281474976710656 is 2^48, the first cap that is refused, and the long name has 65 characters,
  // one over the limit.
  for (std::string_view bad : {"quillet", "quillet=", "quillet=-1", "quillet=1x", "=5", "a b=1", "quillet=1;",
                               "quillet=1;quillet=2", "quillet=281474976710656", "q.x=1",
                               "a234567890123456789012345678901234567890123456789012345678901234x=1"}) {
    EXPECT_FALSE(decodeHandlers(bad)) << bad;
  }
  // The encoder refuses duplicate, empty and dotted names itself, so such a list never becomes
  // text.
  EXPECT_FALSE(encodeHandlers({{"quillet", 1}, {"quillet", 2}}));
  EXPECT_FALSE(encodeHandlers({{"", 1}}));
  EXPECT_FALSE(encodeHandlers({{"window.x", 1}}));
}

TEST(MessageHandlersTest, TheCapIsInclusive) {
  // A size equal to the cap fits; one byte more does not.
  EXPECT_TRUE(fitsTransport(8388608, 8388608));
  EXPECT_FALSE(fitsTransport(8388609, 8388608));
}

TEST(UserAgentTest, ApplicationIdentity) {
  EXPECT_EQ(applicationUserAgentSuffix("2.3.1"), " QuilletDesktop/2.3.1 (macos)");
  EXPECT_EQ(applicationUserAgentSuffix(""), " QuilletDesktop/0.0.0 (macos)");
}

}  // namespace
}  // namespace quillet::platform
