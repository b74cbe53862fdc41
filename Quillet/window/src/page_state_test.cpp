/*
 * Checks the payload readers of the window's value types by feeding them hand-built bridge
 * messages. Two small helpers wrap a payload into a message, and most tests then compare the
 * parsed result with an expected value or walk a table of cases. The focus is on input at and
 * beyond the limits: wrong types, empty texts, and lengths just inside and just outside what is
 * accepted. Expected values spell out the defaults of the types, so changing a default or a limit
 * means changing the rows here as well.
 */
#include "quillet/window/page_state.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// The readers under test take only payload fields, so the type passed here doesn't affect the
// results.
BridgeMessage event(std::string type, Object payload) { return BridgeMessage{1, std::move(type), std::nullopt, std::move(payload)}; }

// Leaves the time argument to its default; the test of receivedAt calls fromMessage itself to pass
// a fixed time.
RecordingState recording(Object payload) { return RecordingState::fromMessage(event("recording", std::move(payload))); }

// Takes a string, not a char, so that a character of several bytes can be repeated whole.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

using Phase = RecordingState::Phase;

TEST(RecordingState, ReadsPhaseAndFlags) {
  // Paused is a flag beside the phase and not a phase of its own, so this text is unknown and
  // gives idle.
  EXPECT_EQ(recording({{"state", "paused"}}).phase, Phase::idle);
  // 2 is the index of "recording" in the phase table, yet only the text is accepted.
  EXPECT_EQ(recording({{"state", 2}}).phase, Phase::idle);
  EXPECT_EQ(recording({}).phase, Phase::idle);
  const RecordingState r = recording({{"state", "recording"}, {"paused", true}, {"title", repeat("t", 500)}});
  EXPECT_EQ(r.phase, Phase::recording);
  EXPECT_TRUE(r.paused);
  EXPECT_TRUE(r.isRunning());
  EXPECT_EQ(r.title->size(), 500u);  // uncut
  // The number 1 doesn't count as true.
  EXPECT_FALSE(recording({{"paused", 1}}).paused);
  // Going to text and back must return the same phase, which fails if two phases share a text.
  for (Phase p : {Phase::idle, Phase::starting, Phase::recording, Phase::stopping}) {
    EXPECT_EQ(recordingPhaseFromRaw(rawValue(p)), p);
  }
  EXPECT_FALSE(recording({{"state", "idle"}}).isRunning());
  // Stopping still counts as running; of the phases tried here only idle doesn't.
  EXPECT_TRUE(recording({{"state", "stopping"}}).isRunning());

  // A fixed time shows that receivedAt is the caller's value and not a fresh reading of the clock.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(RecordingState::fromMessage(event("recording", {}), now).receivedAt, now);
}

TEST(RecordingState, StatusOnlyWhileStopping) {
  // The first row has a good status in the wrong phase; the others are all stopping and differ
  // only in the text: blank, padded, too long (100 cut to 60) and not a text.
  struct Case {
    Object payload;
    std::optional<std::string> status;
  } cases[] = {
      {{{"state", "recording"}, {"status", "Saving"}}, std::nullopt},
      {{{"state", "stopping"}, {"status", "   \n "}}, std::nullopt},
      {{{"state", "stopping"}, {"status", " \tSaving audio\n"}}, "Saving audio"},
      {{{"state", "stopping"}, {"status", std::string(100, 's')}}, std::string(60, 's')},
      {{{"state", "stopping"}, {"status", 5}}, std::nullopt},
  };
  // The payload is printed on failure, since the loop would otherwise not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(recording(c.payload).status, c.status) << to_json_text(c.payload);
}

TEST(RecordingState, ReadsLevelsElapsedLastLineAndAction) {
  // "room" and "x" hold a text and a flag, so they drop out of the levels while "me" and "them"
  // stay.
  const RecordingState r = recording({{"levels", Object{{"me", 0.5}, {"them", 1}, {"room", "loud"}, {"x", true}}},
                                      {"elapsed", 12},
                                      {"lastLine", repeat("\xC3\xA9", 500)}});
  EXPECT_EQ(r.levels, (std::map<std::string, double>{{"me", 0.5}, {"them", 1.0}}));
  EXPECT_EQ(r.elapsed, 12.0);
  // The letter takes two bytes, so 300 characters are 600 bytes; a cut by bytes would fail here.
  EXPECT_EQ(r.lastLine, repeat("\xC3\xA9", 300));
  // A number inside a text isn't parsed; elapsed falls back to 0.
  EXPECT_EQ(recording({{"elapsed", "12"}}).elapsed, 0.0);
  EXPECT_EQ(recording({{"elapsed", 1.5}}).elapsed, 1.5);
  EXPECT_EQ(recording({}).lastLine, std::nullopt);

  using Action = RecordingState::Action;
  // The prefix "meeting." has 8 characters, so 73 more make 81 and are refused, while 72 more make
  // exactly 80 and pass. A title of 34 is cut to 30 instead, but an empty or absent one loses the
  // action.
  struct Case {
    Value action;
    std::optional<Action> expected;
  } cases[] = {
      {Object{{"id", "meeting.keep"}, {"title", repeat("k", 34)}}, Action{"meeting.keep", repeat("k", 30)}},
      {Object{{"id", "note.keep"}, {"title", "Keep"}}, std::nullopt},
      {Object{{"id", "meeting." + repeat("x", 73)}, {"title", "Keep"}}, std::nullopt},  // 81 characters
      {Object{{"id", "meeting." + repeat("x", 72)}, {"title", "Keep"}}, Action{"meeting." + repeat("x", 72), "Keep"}},
      {Object{{"id", "meeting.keep"}, {"title", ""}}, std::nullopt},
      {Object{{"id", "meeting.keep"}}, std::nullopt},
      {"meeting.keep", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recording({{"action", c.action}}).action, c.expected) << to_json_text(c.action);
}

TEST(PageCommand, ReadsItemsWithTheirDefaults) {
  // Optional fields of the wrong type fall back one by one: the number 0 for "enabled" gives true,
  // not false. An id or title that can't be used loses the whole command.
  struct Case {
    Object item;
    std::optional<PageCommand> expected;
  } cases[] = {
      {{{"id", "x"}, {"title", "Export"}, {"group", "tools"}}, PageCommand{"x", "Export", "note", std::nullopt, true, std::nullopt}},
      {{{"id", "go.today"}, {"title", "Today"}, {"group", "go"}, {"shortcut", "cmd+t"}, {"enabled", false}, {"checked", true}},
       PageCommand{"go.today", "Today", "go", "cmd+t", false, true}},
      {{{"id", "x"}, {"title", "T"}, {"group", 3}, {"shortcut", 5}, {"enabled", 0}, {"checked", "yes"}},
       PageCommand{"x", "T", "note", std::nullopt, true, std::nullopt}},
      {{{"id", repeat("i", 81)}, {"title", "T"}}, std::nullopt},
      {{{"id", repeat("i", 80)}, {"title", repeat("t", 120)}}, PageCommand{repeat("i", 80), repeat("t", 80)}},
      {{{"id", ""}, {"title", "T"}}, std::nullopt},
      {{{"id", 7}, {"title", "T"}}, std::nullopt},
      {{{"id", "x"}, {"title", ""}}, std::nullopt},
      {{{"id", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PageCommand::fromItem(c.item), c.expected) << to_json_text(c.item);
}

TEST(PageCommand, ListLooksAtTheFirst200ElementsOnly) {
  auto items = [](size_t count, bool first_untitled) {
    Array a;
    for (size_t i = 0; i < count; ++i) {
      // An empty title makes the first element one that fromItem rejects.
      const std::string title = first_untitled && i == 0 ? "" : "T";
      a.push_back(Object{{"id", "c" + std::to_string(i)}, {"title", title}});
    }
    return a;
  };
  EXPECT_EQ(PageCommand::list(event("commands", {{"items", items(250, false)}})).size(), 200u);
  // Elements 0 to 199 are looked at and element 0 is rejected, which leaves 199; element 200 is
  // valid but isn't taken to fill the gap.
  const auto some = PageCommand::list(event("commands", {{"items", items(201, true)}}));
  EXPECT_EQ(some.size(), 199u);
  EXPECT_EQ(some.front().id, "c1");
  // Elements that are no objects are skipped without ending the list.
  Array mixed{1, "x", Object{{"id", "a"}, {"title", "A"}}, nullptr};
  EXPECT_EQ(PageCommand::list(event("commands", {{"items", mixed}})).size(), 1u);
  EXPECT_TRUE(PageCommand::list(event("commands", {{"items", Object{}}})).empty());
  EXPECT_TRUE(PageCommand::list(event("commands", {})).empty());
}

TEST(PageState, ReadsEachFieldIndependently) {
  // The flags given as 1 and "yes" read as false beside good fields. A copy object with only a
  // negative count still yields a copy state, with everything at its lowest.
  const PageState s = PageState::fromMessage(event(
      "state", {{"signedIn", true}, {"route", Object{{"view", "day"}, {"date", "2024-01-05"}}}, {"title", repeat("t", 250)},
                {"canGoBack", true}, {"canGoForward", 1}, {"recording", "yes"}, {"copy", Object{{"notes", -4}}}}));
  EXPECT_TRUE(s.signedIn);
  EXPECT_EQ(s.route, (Route{"day", "2024-01-05"}));
  EXPECT_EQ(s.title, repeat("t", 200));
  EXPECT_TRUE(s.canGoBack);
  EXPECT_FALSE(s.canGoForward);
  EXPECT_FALSE(s.recording);
  EXPECT_EQ(s.copy, (PageState::CopyState{false, false, 0}));

  // With every field of the wrong type the result equals a default state, so "copy" as a number
  // leaves no trace.
  const PageState d = PageState::fromMessage(event("state", {{"title", 42}, {"signedIn", "yes"}, {"route", "day"}, {"copy", 1}}));
  EXPECT_EQ(d, PageState{});
  // 3.0 is accepted as the whole number 3, while 1 isn't accepted as the flag "stale".
  const PageState c = PageState::fromMessage(event("state", {{"copy", Object{{"ready", true}, {"stale", 1}, {"notes", 3.0}}}}));
  EXPECT_EQ(c.copy, (PageState::CopyState{true, false, 3}));
  EXPECT_EQ(PageState::fromMessage(event("state", {{"route", Object{{"view", ""}}}})).route, std::nullopt);
  EXPECT_EQ(pageRoleFromRaw(rawValue(PageRole::main)), PageRole::main);
  // The match is case-sensitive.
  EXPECT_EQ(pageRoleFromRaw("Main"), std::nullopt);
}

}  // namespace
}  // namespace quillet
