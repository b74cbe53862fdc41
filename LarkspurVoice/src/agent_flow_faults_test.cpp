// The flow's threads and questions where they could hang or act for the wrong dialog:
// a replaced question, a cancelled dialog that goes on, a flow destroyed under a waiting
// question, and utterances that arrive while a dialog runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "testing/flow_recorder.h"

namespace larkspur::voice {
namespace {

using testing::eventually;
using testing::Recorder;
using testing::Said;

// Holds whoever waits on it until released.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> hold(mu_);
    entered_ = true;
    entered_cv_.notify_all();
    open_cv_.wait(hold, [this] { return open_; });
  }
  void awaitEntry() {
    std::unique_lock<std::mutex> hold(mu_);
    entered_cv_.wait(hold, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_cv_, open_cv_;
  bool entered_ = false, open_ = false;
};

// The dialog records how its question ended.
DialogHandler recordingQuestion(Recorder& r, const std::string& prompt, AskOptions options = {}) {
  return [&r, prompt, options](Dialog& d) {
    try {
      r.note("answer " + d.ask(prompt, options));
    } catch (const DialogCancelled&) {
      r.note("cancelled");
    } catch (const DialogNoMatch& e) {
      r.note("no match: " + e.message());
    }
  };
}

TEST(AgentFlowFaults, AReplacedQuestionFailsAsCancelledInsteadOfHangingForever) {
  Recorder r;
  r.flow->listenFor("order pizza", recordingQuestion(r, "What size?"));
  // A global handler asks on the active dialog while its question waits.
  r.flow->always("help", [](Dialog& d) { d.ask("What do you need?", {3.0, std::nullopt, 0}); });
  r.flow->handleUtterance("order pizza");
  std::thread help([&] { r.flow->handleUtterance("help"); });
  eventually([&] { return r.events() == Said{"cancelled"}; }, "the replaced question ends");
  EXPECT_FALSE(r.flow->isActive());
  r.timeOut(3);  // only a time-out can end the global handler's question
  help.join();
  EXPECT_EQ(r.said(), (Said{"What size?", "What do you need?"}));
  EXPECT_EQ(r.errors(), Said{"Timed out waiting for an answer"});
  // The flow goes on.
  r.flow->handleUtterance("order pizza");
  r.flow->handleUtterance("large");
  EXPECT_EQ(r.events(), (Said{"cancelled", "answer large"}));
}

TEST(AgentFlowFaults, ACancelledDialogStopsAtItsNextQuestionAndLeavesALaterDialogAlone) {
  Recorder r;
  Gate gate;
  r.onSpeak = [&](const std::string& text) {
    if (text == "Still there?") gate.wait();
  };
  r.flow->listenFor("order pizza", [&](Dialog& d) {
    try {
      d.ask("What size?", {2.0, "Still there?", 1});
    } catch (const DialogCancelled&) {
      r.note("pizza cancelled");
      return;
    }
    r.note("pizza went on");
  });
  r.flow->listenFor("order tea", recordingQuestion(r, "Which tea?"));

  r.flow->handleUtterance("order pizza");
  r.timeOut(2);
  gate.awaitEntry();  // the pizza dialog runs (saying its reprompt), waiting for nothing
  EXPECT_TRUE(r.flow->cancel());
  EXPECT_FALSE(r.flow->cancel());  // nothing active any more
  r.flow->handleUtterance("order tea");
  EXPECT_EQ(r.flow->activeTrigger(), "order tea");

  gate.open();  // the pizza dialog asks again: it is no longer active
  eventually([&] { return r.events() == Said{"pizza cancelled"}; }, "the cancelled dialog ends");
  EXPECT_EQ(r.flow->activeTrigger(), "order tea");  // its end did not clear the tea dialog
  r.flow->handleUtterance("green");
  EXPECT_EQ(r.events(), (Said{"pizza cancelled", "answer green"}));
  EXPECT_EQ(r.said(), (Said{"What size?", "Still there?", "Which tea?"}));
}

TEST(AgentFlowFaults, UtterancesWhileADialogRunsAreDroppedUnlessGlobal) {
  Recorder r;
  Gate gate;
  r.onSpeak = [&](const std::string& text) {
    if (text == "Sorry, I didn't catch that. Your name?") gate.wait();
  };
  r.flow->listenFor("name", recordingQuestion(r, "Your name?", {2.0, std::nullopt, std::nullopt}));
  r.flow->always("help", [&](Dialog& d) { r.note("help in " + d.triggerPhrase()); });
  r.flow->handleUtterance("name");
  r.timeOut(2);
  gate.awaitEntry();
  r.flow->handleUtterance("hello there");  // dropped: no one waits for an answer
  r.flow->handleUtterance("name");         // dropped too, though it is a trigger
  EXPECT_TRUE(r.unmatched().empty());
  // A global phrase runs, on the running dialog; the flow settles when that dialog asks.
  std::thread help([&] { r.flow->handleUtterance("help"); });
  eventually([&] { return r.events() == Said{"help in name"}; }, "the global handler runs");
  gate.open();
  help.join();
  eventually([&] { return r.loop->pendingTimers() == 1; }, "the question waits again");
  r.flow->handleUtterance("Ada");
  EXPECT_EQ(r.events(), (Said{"help in name", "answer Ada"}));
}

TEST(AgentFlowFaults, DestroyingTheFlowFailsAWaitingQuestionAndJoinsItsDialog) {
  Recorder r;
  std::promise<void> ended;
  r.flow->listenFor("order pizza", [&](Dialog& d) {
    try {
      d.ask("What size?");
    } catch (const DialogCancelled&) {
      r.note("cancelled");
    }
    // A handler that asks again after the end fails at once.
    try {
      d.ask("Really?");
    } catch (const DialogCancelled&) {
      r.note("cancelled again");
    }
    ended.set_value();
  });
  r.flow->handleUtterance("order pizza");
  std::future<void> end = ended.get_future();
  r.flow.reset();
  // The dialog's thread has been joined: it had ended before the flow was gone.
  EXPECT_EQ(end.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(r.events(), (Said{"cancelled", "cancelled again"}));
  EXPECT_EQ(r.said(), (Said{"What size?", "Really?"}));
}

TEST(AgentFlow, SayAndCancelWithNothingToDo) {
  Recorder r;
  Said heard;
  r.flow->onHeard([&](const std::string& text) { heard.push_back(text); });
  r.flow->say("");
  r.flow->handleUtterance(" \n\t ");
  EXPECT_TRUE(r.said().empty());
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(r.flow->cancel());
  EXPECT_FALSE(r.flow->isActive());
  EXPECT_EQ(r.flow->activeTrigger(), std::nullopt);
  r.flow->sayStream([](const TextSink& sink) {
    sink("  Hello, ");
    sink("world.\n");
  });
  EXPECT_EQ(r.said(), Said{"Hello, world."});
  EXPECT_THROW(r.flow->sayStream([](const TextSink&) { throw DialogCancelled(); }), DialogCancelled);
  try {
    r.flow->startListening();
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.message(), "No microphone. Call load() first, or use handleUtterance() for text input.");
    EXPECT_EQ(e.errorCode(), -1);
  }
}

TEST(AgentFlow, ARegisteredCancelIsActiveAlwaysAndAPhraseKeepsItsPlace) {
  Recorder r;
  r.flow->always("cancel", [&](Dialog&) { r.note("my cancel"); });
  r.flow->listenFor("order", [&](Dialog& d) { d.say("first"); });
  r.flow->listenFor("order tea", [&](Dialog& d) { d.say("tea"); });
  r.flow->listenFor("order", [&](Dialog& d) { d.say("second"); });  // replaces, keeps first place
  r.flow->handleUtterance("cancel");
  r.flow->handleUtterance("order tea");  // "order" comes first among the candidates
  EXPECT_EQ(r.events(), Said{"my cancel"});
  EXPECT_EQ(r.said(), Said{"second"});
}

TEST(SpellOut, SplitsUserPerceivedCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abc", "a b c"},
      {"e\xcc\x81t\xc3\xa9", "e\xcc\x81 t \xc3\xa9"},  // a combining accent stays with its letter
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd !"},  // an emoji with its skin tone
      {"a b", "a   b"},
  };
  for (const auto& [text, spelt] : cases) EXPECT_EQ(spellOut(text), spelt) << text;
}

}  // namespace
}  // namespace larkspur::voice
