/*
 * Feeds key presses to a ShortcutRecorder and checks its outcomes and titles. The fixture logs
 * both callbacks into one list, so the tests can check their order as well as their number.
 */
#include "quillet/settings/shortcut_recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillet {
namespace {

using M = Shortcut::Modifiers;
using O = ShortcutRecorder::Outcome;

// Leaves the escape and modifierOnly flags at their defaults; tests for those set them by hand.
RecorderKey press(std::optional<std::string> key, M modifiers) {
  RecorderKey k;
  k.key = std::move(key);
  k.modifiers = modifiers;
  return k;
}

class ShortcutRecorderTest : public ::testing::Test {
 protected:
  ShortcutRecorderTest() {
    // Set directly, before the callbacks are attached, so events starts empty.
    recorder.shortcut = Shortcut::parse("cmd+shift+space");
    recorder.onChange = [this](const Shortcut& s) { events.push_back("change " + s.description()); };
    recorder.onRecording = [this](bool on) { events.push_back(on ? "recording" : "stopped"); };
  }
  ShortcutRecorder recorder;
  std::vector<std::string> events;
};

TEST_F(ShortcutRecorderTest, TitleFollowsTheState) {
  // The command modifier is labelled Ctrl in titles, though description() still writes cmd.
  EXPECT_EQ(recorder.title(), "Shift+Ctrl+Space");
  recorder.click();
  recorder.click();
  EXPECT_EQ(recorder.title(), "Type a shortcut…");
  recorder.stop();
  recorder.stop();
  recorder.shortcut.reset();
  EXPECT_EQ(recorder.title(), "Click to set");
  // Two clicks and two stops leave one event of each kind, since repeats don't change the state.
  EXPECT_EQ(events, (std::vector<std::string>{"recording", "stopped"}));
}

TEST_F(ShortcutRecorderTest, RefusedCombinationsBeepAndKeepRecording) {
  recorder.click();
  // The first three rows lack a usable modifier or a key name. The last three have both, so their
  // refusal must come from the reserved set.
  const std::vector<std::pair<const char*, RecorderKey>> refused = {
      {"letter alone", press("a", M{})},
      {"shift only", press("a", M::shift)},
      {"no key name", press(std::nullopt, M::command)},
      {"cmd+q", press("q", M::command)},
      {"cmd+space", press("space", M::command)},
      {"ctrl+cmd+q", press("q", M{M::control, M::command})},
  };
  for (const auto& [name, key] : refused) EXPECT_EQ(recorder.key(key), O::refused) << name;
  EXPECT_TRUE(recorder.recording());
  EXPECT_EQ(events, std::vector<std::string>{"recording"});
}

// Holding a modifier on the way to a full combination must not count as a refusal.
TEST_F(ShortcutRecorderTest, ModifierAloneIsNeitherAcceptedNorRefused) {
  recorder.click();
  RecorderKey alone;
  alone.modifierOnly = true;
  alone.modifiers = M::command;
  EXPECT_EQ(recorder.key(alone), O::ignored);
  EXPECT_TRUE(recorder.recording());
}

TEST_F(ShortcutRecorderTest, AcceptedCombinationStopsThenChanges) {
  recorder.click();
  EXPECT_EQ(recorder.key(press("k", M{M::command, M::option})), O::accepted);
  EXPECT_EQ(recorder.title(), "Ctrl+Alt+K");
  EXPECT_EQ(events, (std::vector<std::string>{"recording", "stopped", "change alt+cmd+k"}));
  recorder.click();
  // Q is reserved with certain modifiers, not as a key: control and option together let it
  // through.
  EXPECT_EQ(recorder.key(press("q", M{M::control, M::option})), O::accepted);
  EXPECT_EQ(recorder.key(press("x", M::command)), O::ignored);  // not recording
}

TEST_F(ShortcutRecorderTest, EscapeKeepsTheOldShortcut) {
  recorder.click();
  RecorderKey escape;
  escape.escape = true;
  EXPECT_EQ(recorder.key(escape), O::stopped);
  EXPECT_EQ(recorder.title(), "Shift+Ctrl+Space");
  // No change event appears, because Escape stops before the shortcut is touched.
  EXPECT_EQ(events, (std::vector<std::string>{"recording", "stopped"}));
}

TEST_F(ShortcutRecorderTest, CharactersBecomeKeyNamesOnlyWhenTheShortcutKnowsThem) {
  // Z passes because capitals are lowered before the key lookup.
  for (char32_t c : {U'a', U'Z', U'7', U'[', U'\\', U'`', U'=', U'/'}) EXPECT_TRUE(recorderKeyForCharacter(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(recorderKeyForCharacter(U'Q'), "q");
  // The space key goes by the name "space", so the character itself finds nothing; é is outside
  // ASCII.
  for (char32_t c : {U'!', U'@', U' ', U'é', U'\0', U'?'}) EXPECT_EQ(recorderKeyForCharacter(c), std::nullopt) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace quillet
