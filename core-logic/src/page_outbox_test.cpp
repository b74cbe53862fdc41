/*
 * Checks which items the outbox lets straight through and which it keeps, replaces or drops while
 * held, and how its audio and item limits evict. Each test offers items in a fixed order, then
 * reads the queue, the drop count and the queued seconds, so an expectation depends on all the
 * offers before it.
 */
#include "quillet/page_outbox.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using Outbox = PageOutbox<std::string>;

// Base64 text of about `seconds` of audio.
Object frame(double seconds) { return Object{{"b64", std::string(static_cast<size_t>(seconds * 16000 * 16 / 3), 'A')}}; }

// Reduces the queue to names so that order can be compared at once. The "action:" prefix keeps an
// action apart from a message of the same name; payloads are left out and checked separately.
std::vector<std::string> types(const std::vector<Outbox::Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* m = std::get_if<OutboxMessage>(&item)) {
      out.push_back(m->type);
    } else {
      out.push_back("action:" + std::get<std::string>(item));
    }
  }
  return out;
}

TEST(PageOutbox, PassesThroughUntilHeldOrBacklogged) {
  Outbox box(1.0, 10);
  EXPECT_TRUE(box.offer("audio.levels", {}));
  EXPECT_TRUE(box.offer("transcribe.line", {}));
  EXPECT_TRUE(box.offer("x", {}));
  EXPECT_TRUE(box.offer(std::string("run")));
  EXPECT_EQ(box.dropped(), 0);
  box.hold();
  EXPECT_FALSE(box.offer("state", {}));
  // Releasing hands back what was queued and also ends the hold, so the next offer passes through
  // again.
  EXPECT_EQ(box.release(), (std::vector<Outbox::Item>{OutboxMessage{"state", {}}}));
  EXPECT_FALSE(box.holding());
  EXPECT_TRUE(box.offer("state", {}));
}

TEST(PageOutbox, DropsLossyTrafficWhileHolding) {
  Outbox box(10.0, 100);
  box.hold();
  EXPECT_FALSE(box.offer("audio.levels", {{"me", 0.5}}));
  EXPECT_FALSE(box.offer("transcribe.line", {{"text", "partial"}}));
  EXPECT_FALSE(box.offer("transcribe.line", {{"final", 1}}));  // not the boolean true
  EXPECT_FALSE(box.offer("transcribe.line", {{"final", false}}));
  EXPECT_EQ(box.dropped(), 4);
  EXPECT_TRUE(box.items().empty());
  EXPECT_FALSE(box.offer("transcribe.line", {{"final", true}, {"text", "kept"}}));
  for (double f : {0.1, 0.5, 0.9}) box.offer("transcribe.progress", {{"fraction", f}});
  box.offer("state", {});
  EXPECT_EQ(box.dropped(), 4);  // superseded progress is no drop
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"transcribe.line", "transcribe.progress", "state"}));
  // The newer progress goes to the back instead of taking the old one's place, so "state" now
  // comes before it.
  box.offer("transcribe.progress", {{"fraction", 1.0}});
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"transcribe.line", "state", "transcribe.progress"}));
  EXPECT_EQ(std::get<OutboxMessage>(box.items().back()).payload, (Object{{"fraction", 1.0}}));
  const auto released = box.release();
  EXPECT_EQ(released.size(), 3u);
  EXPECT_EQ(box.dropped(), 4);
  EXPECT_TRUE(box.items().empty());
  EXPECT_EQ(box.audio_seconds(), 0);
}

TEST(PageOutbox, CapsQueuedAudioByDuration) {
  Outbox box(1.0, 100);
  box.hold();
  box.offer("audio.frame", frame(0.4));
  box.offer("state", {});
  box.offer("audio.frame", frame(0.4));
  // Each 0.4 s frame is cut to 34133 whole characters, a few microseconds short, hence the
  // tolerance.
  EXPECT_NEAR(box.audio_seconds(), 0.8, 1e-4);
  // A third frame would make 1.2 s against a cap of 1.0, so the oldest frame goes, while "state",
  // older than the two that remain, stays.
  box.offer("audio.frame", frame(0.4));
  EXPECT_NEAR(box.audio_seconds(), 0.8, 1e-4);
  EXPECT_EQ(box.dropped(), 1);
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"state", "audio.frame", "audio.frame"}));

  // A frame longer than the cap alone evicts the others but stays itself.
  box.offer("audio.frame", frame(2.5));
  EXPECT_NEAR(box.audio_seconds(), 2.5, 1e-4);
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"state", "audio.frame"}));
  // A frame without usable "b64" counts as no audio; the total is still over the
  // cap, so the queued long frame goes.
  box.offer("audio.frame", {{"b64", 7}});
  EXPECT_NEAR(box.audio_seconds(), 0.0, 1e-4);
  EXPECT_EQ(std::get<OutboxMessage>(box.items().back()).payload, (Object{{"b64", 7}}));
  // One drop from the third short frame, two when the 2.5 s frame came in, and one for that frame
  // itself.
  EXPECT_EQ(box.dropped(), 4);
}

TEST(PageOutbox, ItemLimitDropsOldestMessagesButNeverActions) {
  Outbox box(10.0, 2);
  box.hold();
  box.offer(std::string("a1"));
  box.offer("m1", {});
  box.offer("m2", {});
  // With room for two, "m1" goes although "a1" is older, because eviction passes over actions.
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"action:a1", "m2"}));
  EXPECT_EQ(box.dropped(), 1);
  box.offer("audio.frame", frame(0.5));
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"action:a1", "audio.frame"}));
  EXPECT_FALSE(box.offer(std::string("a2")));
  EXPECT_NEAR(box.audio_seconds(), 0.0, 1e-4);  // the evicted frame's seconds go with it
  // Only actions are left, so the queue grows to three, past its limit of two, and the count stays
  // at the three messages evicted before.
  box.offer(std::string("a3"));
  EXPECT_EQ(types(box.items()), (std::vector<std::string>{"action:a1", "action:a2", "action:a3"}));
  EXPECT_EQ(box.dropped(), 3);
}

TEST(PageOutbox, AudioSecondsFromTextLength) {
  EXPECT_EQ(outbox_audio_seconds(""), 0.0);
  // Only the length counts, about 5 s here; the padding characters are measured like any others.
  EXPECT_DOUBLE_EQ(outbox_audio_seconds(std::string(426668, '=')), 426668 * 3 * 0.25 * 0.25 / 16000);
  EXPECT_EQ(AppLabel::ios_user_agent_suffix("2.1", true), "QuilletDesktop/2.1 (ios; iPad)");
  EXPECT_EQ(AppLabel::ios_user_agent_suffix("2.1", false), "QuilletDesktop/2.1 (ios; iPhone)");
}

}  // namespace
}  // namespace quillet
