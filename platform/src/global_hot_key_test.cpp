/*
 * Exercises global hot keys without a window system, with a fake binder in place of the real grab
 * and a loop that turns only when told. Registering hands an accelerator string such as
 * "<Control><Shift>space" to the binder; a press on the binder queues work on the loop, and the
 * handler runs in runUntilIdle(). Ids and handlers are kept in the shared registry, which the
 * tests also look into directly. The tests of key names and accelerator text call static functions
 * and need none of these.
 */
#include "quillet/platform/global_hot_key.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/fake_hot_key_binder.h"
#include "testing/manual_loop.h"

namespace quillet::platform {
namespace {

using testing::FakeHotKeyBinder;
using testing::ManualLoop;

// The four flags after the key stand for Control, Alt, Super and Shift in that order, so this
// gives "<Control><Shift>" plus the key.
HotKeyCombination cmdShift(std::string key) { return {std::move(key), true, false, false, true}; }

// The fixture outlives each test body, so a GlobalHotKey local to a test is destroyed while the
// loop, binder and registry it refers to still exist.
class GlobalHotKeyTest : public ::testing::Test {
 protected:
  ManualLoop loop_;
  FakeHotKeyBinder binder_;
  HotKeyRegistry registry_;  // a fresh process's registry: ids start at 1
};

TEST_F(GlobalHotKeyTest, APressRunsTheHandlerOnceInALaterTurnWithItsEventTime) {
  GlobalHotKey hotKey(loop_, binder_, registry_);
  std::vector<uint32_t> runs;
  ASSERT_TRUE(hotKey.registerCombination(cmdShift("space"), [&](uint32_t t) { runs.push_back(t); }).ok());
  // The whole call list is compared: one bind and nothing else, so a stray unbind or a second bind
  // would fail here.
  EXPECT_EQ(binder_.calls, std::vector<std::string>{"bind <Control><Shift>space"});
  // The time given here must come out unchanged as the handler's argument.
  ASSERT_TRUE(binder_.press("<Control><Shift>space", 4242));
  EXPECT_TRUE(runs.empty());  // not from inside the window system's event handling
  loop_.runUntilIdle();
  EXPECT_EQ(runs, std::vector<uint32_t>{4242});
}

TEST_F(GlobalHotKeyTest, RegisteringAgainReplacesTheFirstAndTakesTheNextId) {
  GlobalHotKey hotKey(loop_, binder_, registry_);
  int first = 0, second = 0;
  ASSERT_TRUE(hotKey.registerCombination(cmdShift("space"), [&](uint32_t) { ++first; }).ok());
  EXPECT_EQ(hotKey.id(), 1u);
  // The same combination again: the first registration has to give up its binding, or the object
  // would be in its own way.
  ASSERT_TRUE(hotKey.registerCombination(cmdShift("space"), [&](uint32_t) { ++second; }).ok());
  EXPECT_EQ(hotKey.id(), 2u);
  binder_.press("<Control><Shift>space");
  loop_.runUntilIdle();
  // Both registrations share one accelerator, so a first handler left behind would be counted
  // here.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // The replaced handler is gone from the registry too, not just bypassed.
  EXPECT_EQ(registry_.handlers.size(), 1u);
}

TEST_F(GlobalHotKeyTest, RefusesUnusableCombinationsAndUnknownKeysWithoutAskingTheBinder) {
  GlobalHotKey hotKey(loop_, binder_, registry_);
  // Two reasons to refuse: no modifier besides Shift, which rules out even the known key "f5", or
  // a key name that is not in the table, such as "+" or "enter" (the known name is "return").
  const HotKeyCombination refused[] = {
      {"space", false, false, false, true},  // shift alone
      {"space", false, false, false, false},
      {"f5", false, false, false, false},
      {"+", true, false, false, false},
      {"\xc3\xa9", true, false, false, false},  // é
      {"enter", true, false, false, false},
  };
  for (const HotKeyCombination& c : refused) {
    Status s = hotKey.registerCombination(c, [](uint32_t) {});
    EXPECT_FALSE(s.ok()) << c.key;
    // A refusal also has to say why, so an error with an empty text is not enough.
    EXPECT_FALSE(s.message().empty());
  }
  EXPECT_TRUE(binder_.calls.empty());
  EXPECT_EQ(hotKey.id(), 0u);  // no id consumed
}

TEST_F(GlobalHotKeyTest, ATakenCombinationFailsAndLeavesThePreviousOneInactiveToo) {
  GlobalHotKey hotKey(loop_, binder_, registry_);
  int runs = 0;
  ASSERT_TRUE(hotKey.registerCombination(cmdShift("k"), [&](uint32_t) { ++runs; }).ok());
  // From here the fake refuses to bind this accelerator, as if another client held it.
  binder_.taken.insert("<Control><Shift>space");
  Status s = hotKey.registerCombination(cmdShift("space"), [&](uint32_t) { ++runs; });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "<Control><Shift>space is taken by another application");
  // A failed replacement does not bring back the earlier one: after this neither "k" nor "space"
  // is bound and no handler is left.
  EXPECT_FALSE(hotKey.isRegistered());
  EXPECT_EQ(hotKey.id(), 2u);  // the failed attempt used an id, which is not reused
  EXPECT_TRUE(binder_.bound.empty());
  EXPECT_TRUE(registry_.handlers.empty());
}

TEST_F(GlobalHotKeyTest, APressQueuedBeforeUnregisterOrDestructionDoesNothing) {
  int runs = 0;
  {
    GlobalHotKey hotKey(loop_, binder_, registry_);
    ASSERT_TRUE(hotKey.registerCombination(cmdShift("space"), [&](uint32_t) { ++runs; }).ok());
    // The press only queues a turn; unregistering before that turn runs must make it do nothing.
    binder_.press("<Control><Shift>space");
    hotKey.unregister();
    hotKey.unregister();  // safe with nothing registered
    loop_.runUntilIdle();
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(hotKey.registerCombination(cmdShift("space"), [&](uint32_t) { ++runs; }).ok());
    // Queued again, but this time the block ends first, so the destructor and not unregister() has
    // to disarm the press.
    binder_.press("<Control><Shift>space");
  }
  EXPECT_TRUE(binder_.bound.empty());
  // The queued turn now runs after the hot key is gone, so it must not reach into that object. The
  // counter lives outside the block, which lets a late handler run show up.
  loop_.runUntilIdle();
  EXPECT_EQ(runs, 0);
}

TEST_F(GlobalHotKeyTest, AHandlerMayUnregisterItself) {
  GlobalHotKey hotKey(loop_, binder_, registry_);
  int runs = 0;
  // The handler removes its own registration while it is running, so the callable and its captures
  // must stay alive until it returns.
  ASSERT_TRUE(hotKey.registerCombination(cmdShift("space"), [&](uint32_t) {
                      ++runs;
                      hotKey.unregister();
                    }).ok());
  binder_.press("<Control><Shift>space");
  loop_.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(hotKey.isRegistered());
}

// The expected names add up as 26 letters, 10 digits, 20 named or punctuation keys and 12 function
// keys: 68.
TEST(GlobalHotKeyKeys, KnowsTheSixtyEightKeysAndTheirSymbols) {
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; ++c) names.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c);
  for (const char* n : {"=", "-", "]", "[", "'", ";", "\\", ",", "/", ".", "`", "return", "tab", "space", "delete",
                        "escape", "left", "right", "down", "up"}) {
    names.emplace_back(n);
  }
  for (int i = 1; i <= 12; ++i) names.push_back("f" + std::to_string(i));
  ASSERT_EQ(names.size(), 68u);
  std::set<std::string> syms;
  for (const std::string& n : names) {
    std::optional<std::string> sym = GlobalHotKey::keySym(n);
    ASSERT_TRUE(sym) << n;
    syms.insert(*sym);
  }
  EXPECT_EQ(syms.size(), 68u);  // no two keys share a symbol
  // Names and symbols can differ in more than case: "delete" is the key that erases backwards,
  // hence BackSpace.
  const std::pair<const char*, const char*> samples[] = {
      {"return", "Return"}, {"delete", "BackSpace"}, {"`", "grave"}, {"f5", "F5"}, {"\\", "backslash"},
      {"q", "q"},           {"7", "7"},              {"escape", "Escape"}};
  for (const auto& [name, sym] : samples) EXPECT_EQ(GlobalHotKey::keySym(name), sym) << name;
  // Names are matched exactly and with case, so "A" and "F5" are unknown although "a" and "f5"
  // exist; "f13" lies just past the last function key.
  for (const char* none : {"+", "enter", "A", "F5", "f13", "", "\xc3\xa9", "spacebar"}) {
    EXPECT_EQ(GlobalHotKey::keySym(none), std::nullopt) << none;
  }
}

// Modifiers come out in one fixed order, Control, Alt, Super, Shift, followed by the key's symbol
// rather than its name: "f1" becomes "F1". An unknown key yields no accelerator at all, even with
// a valid modifier.
TEST(GlobalHotKeyKeys, WritesModifiersAsTheirKeyboardKeys) {
  EXPECT_EQ(GlobalHotKey::accelerator({"space", true, false, false, true}), "<Control><Shift>space");
  EXPECT_EQ(GlobalHotKey::accelerator({"k", true, true, true, true}), "<Control><Alt><Super><Shift>k");
  EXPECT_EQ(GlobalHotKey::accelerator({"f1", false, true, false, false}), "<Alt>F1");
  EXPECT_EQ(GlobalHotKey::accelerator({"+", true, false, false, false}), std::nullopt);
}

}  // namespace
}  // namespace quillet::platform
