/*
 * Checks the sorting of transport codes into kinds, the packing of four-character codes, and the
 * text and payload forms of a kind.
 */
#include "quillet/audio_output_kind.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using K = AudioOutputKind;

// The data source must matter for "bltn" alone: "hdpn" turns it into headphones, while "dprt" with
// the same source stays speakers. "usb" without its trailing space is a different code and ends as
// other.
TEST(AudioOutputKind, ClassifiesByTransport) {
  struct Case {
    const char* transport;
    std::optional<uint32_t> source;
    K kind;
  } cases[] = {
      {"bltn", std::nullopt, K::speakers},          {"bltn", four_cc("ispk"), K::speakers},
      {"bltn", four_cc("hdpn"), K::headphones},     {"blue", std::nullopt, K::bluetooth},
      {"blue", four_cc("ispk"), K::bluetooth},      {"blea", four_cc("hdpn"), K::bluetooth},
      {"airp", std::nullopt, K::speakers},          {"hdmi", std::nullopt, K::speakers},
      {"dprt", four_cc("hdpn"), K::speakers},       {"usb ", std::nullopt, K::usb},
      {"usb", std::nullopt, K::other},              {"thun", std::nullopt, K::other},
      {"grup", std::nullopt, K::other},             {"virt", four_cc("hdpn"), K::other},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_audio_output(four_cc(c.transport), c.source), c.kind) << c.transport;
}

// Each character shifts the earlier ones up by a byte, so three characters leave the top byte zero
// and a fifth pushes the first one out.
TEST(AudioOutputKind, FourCharacterCodes) {
  EXPECT_EQ(four_cc("blue"), 0x626C7565u);
  EXPECT_EQ(four_cc("usb "), 0x75736220u);
  EXPECT_EQ(four_cc("usb"), 0x00757362u);
  EXPECT_EQ(four_cc("abcde"), four_cc("bcde"));
  EXPECT_EQ(four_cc(""), 0u);
  EXPECT_EQ(four_cc("\xC3\xA9"), 0xC3A9u);  // bytes of the UTF-8 form
}

TEST(AudioOutputKind, RawValuesAndPayload) {
  for (K k : {K::bluetooth, K::headphones, K::speakers, K::usb, K::other}) {
    EXPECT_EQ(audio_output_kind_from_raw(raw_value(k)), k);
  }
  EXPECT_EQ(audio_output_kind_from_raw("Speakers"), std::nullopt);
  EXPECT_EQ(audio_output_kind_from_raw(""), std::nullopt);
  // The literal texts tie table entries to kinds; the round trip above would pass even with two
  // entries swapped.
  EXPECT_EQ(audio_output_payload(classify_audio_output(four_cc("bltn"), four_cc("hdpn"))),
            (Object{{"kind", "headphones"}, {"headphones", true}}));
  EXPECT_EQ(audio_output_payload(K::bluetooth), (Object{{"kind", "bluetooth"}, {"headphones", true}}));
  EXPECT_EQ(audio_output_payload(K::usb), (Object{{"kind", "usb"}, {"headphones", false}}));
}

}  // namespace
}  // namespace quillet
