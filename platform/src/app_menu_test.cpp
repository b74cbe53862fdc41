#include "quillet/platform/app_menu.h"

#include <gtest/gtest.h>

namespace quillet::platform {
namespace {

// Page commands name their items freely: none of their underscores may turn into a
// mnemonic mark and vanish from the label.
TEST(LiteralMenuLabelTest, UnderscoresAreShownAsThemselves) {
  const struct {
    const char* label;
    const char* given;
  } cases[] = {
      {"Zoom In", "Zoom In"},
      {"_Open", "__Open"},
      {"snake_case__name_", "snake__case____name__"},
      {"", ""},
      {"Caf\xc3\xa9 & <b>", "Caf\xc3\xa9 & <b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(literalMenuLabel(c.label), c.given) << c.label;
}

}  // namespace
}  // namespace quillet::platform
