// The flow's threads and questions where they could hang or act for the wrong dialog:
// a replaced question, a cancelled dialog that goes on, a flow destroyed under a waiting
// question or by its own handler, utterances that arrive while a dialog runs, and the
// longest answer time-out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent_flow_impl.h"
#include "quillet/platform/serial_queue.h"
#include "testing/flow_recorder.h"

namespace larkspur::voice {

// The tests' way to the seams of a flow.
struct AgentFlowTestAccess {
  static AgentFlow::Impl& impl(AgentFlow& flow) { return *flow.impl_; }
};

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
    enteredCv_.notify_all();
    openCv_.wait(hold, [this] { return open_; });
  }
  // False when nobody came within 10 s.
  bool awaitEntry() {
    std::unique_lock<std::mutex> hold(mu_);
    return enteredCv_.wait_for(hold, std::chrono::seconds(10), [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    openCv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable enteredCv_, openCv_;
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
  // The handler noted its cancelled question before it returned; the flow ends the dialog
  // once it has returned, so that is only awaited here.
  eventually([&] { return !r.flow->isActive(); }, "the dialog of the replaced question ends");
  r.timeOut(3);  // only a time-out can end the global handler's question
  help.join();
  EXPECT_EQ(r.said(), (Said{"What size?", "What do you need?"}));
  EXPECT_EQ(r.errors(), Said{"Timed out waiting for an answer"});
  // The flow goes on.
  r.flow->handleUtterance("order pizza");
  r.flow->handleUtterance("large");
  EXPECT_EQ(r.events(), (Said{"cancelled", "answer large"}));
}

// Regression: a dialog's end settled the flow after the lock that ended it had been let go,
// and that settle let go every utterance waiting by then. An utterance that had started the
// next dialog meanwhile went on before that dialog asked, and the answer after it was
// dropped.
TEST(AgentFlowFaults, TheEndOfADialogLetsNoUtteranceWaitingForTheNextDialogGoOn) {
  const struct {
    const char* how;
    std::function<void(Recorder&)> end;
    const char* outcome;
  } cases[] = {
      {"its question timed out", [](Recorder& r) { r.timeOut(2); }, "no match: Timed out waiting for an answer"},
      {"cancel()", [](Recorder& r) { EXPECT_TRUE(r.flow->cancel()); }, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Recorder r;
    Gate ended, teaAsks;
    std::mutex mu;
    std::optional<std::thread::id> endingThread;  // where the first end was held
    std::promise<size_t> releasedByTheEnd;
    AgentFlow::Impl& impl = AgentFlowTestAccess::impl(*r.flow);
    impl.dialogEndedSeam = [&] {
      {
        std::lock_guard<std::mutex> hold(mu);
        if (endingThread) return;
        endingThread = std::this_thread::get_id();
      }
      ended.wait();
    };
    impl.releasedSeam = [&](size_t count) {
      std::lock_guard<std::mutex> hold(mu);
      if (endingThread == std::this_thread::get_id()) releasedByTheEnd.set_value(count);
    };
    {
      std::lock_guard<std::mutex> hold(r.mu);
      r.onSpeak = [&](const std::string& text) {
        if (text == "Which tea?") teaAsks.wait();
      };
    }
    r.flow->listenFor("order pizza", recordingQuestion(r, "What size?", {2.0, std::nullopt, 0}));
    r.flow->listenFor("order tea", recordingQuestion(r, "Which tea?"));

    r.flow->handleUtterance("order pizza");
    std::thread ender([&] { c.end(r); });
    EXPECT_TRUE(ended.awaitEntry());  // the pizza dialog has ended; nothing has gone on for it yet
    std::thread tea([&] { r.flow->handleUtterance("order tea"); });
    EXPECT_TRUE(teaAsks.awaitEntry());  // the tea dialog runs; its utterance waits for it to ask
    ended.open();
    std::future<size_t> released = releasedByTheEnd.get_future();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(released.get(), 0u) << "the pizza dialog's end let the tea utterance go on";
    eventually([&] { return r.events() == Said{c.outcome}; }, "the pizza dialog ends");
    teaAsks.open();
    tea.join();
    ender.join();
    r.flow->handleUtterance("green");
    EXPECT_EQ(r.events(), (Said{c.outcome, "answer green"}));
  }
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

// Regression: the end of a cancelled dialog let the utterance waiting on the dialog started
// since return before that dialog asked again, so the answer after it was dropped.
TEST(AgentFlowFaults, ACancelledDialogEndingDoesNotSettleTheUtteranceOfTheDialogRunningSince) {
  Recorder r;
  Gate pizzaGate, teaGate;
  std::promise<void> pizzaGone;
  r.onSpeak = [&](const std::string& text) {
    if (text == "Still there?") pizzaGate.wait();
    if (text == "Green it is.") teaGate.wait();
  };
  r.flow->listenFor("order pizza", [&](Dialog& d) {
    // Goes with the dialog, once the flow has dealt with its end.
    d.state()["probe"] = std::shared_ptr<int>(new int(0), [&](int* p) {
      delete p;
      pizzaGone.set_value();
    });
    try {
      d.ask("What size?", {2.0, "Still there?", 1});
    } catch (const DialogCancelled&) {
      r.note("pizza cancelled");
    }
  });
  r.flow->listenFor("order tea", [&](Dialog& d) {
    d.say(d.ask("Which tea?", {5.0, std::nullopt, std::nullopt}) == "green" ? "Green it is." : "Hm.");
    r.note("milk " + d.ask("Milk?", {5.0, std::nullopt, std::nullopt}));
  });

  r.flow->handleUtterance("order pizza");
  r.timeOut(2);
  pizzaGate.awaitEntry();  // the pizza dialog says its reprompt
  EXPECT_TRUE(r.flow->cancel());
  r.flow->handleUtterance("order tea");
  bool settledOnAQuestion = false;
  std::thread green([&] {
    r.flow->handleUtterance("green");
    settledOnAQuestion = r.loop->pendingTimers() == 1;  // "Milk?" waits
  });
  teaGate.awaitEntry();  // the tea dialog runs between its questions
  pizzaGate.open();      // and the cancelled one ends meanwhile
  pizzaGone.get_future().wait();
  teaGate.open();
  green.join();
  EXPECT_TRUE(settledOnAQuestion);
  r.flow->handleUtterance("yes");
  EXPECT_EQ(r.events(), (Said{"pizza cancelled", "milk yes"}));
  EXPECT_EQ(r.said(), (Said{"What size?", "Still there?", "Which tea?", "Green it is.", "Milk?"}));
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

// Regression: the flow's inside was freed under the call that ran the handler destroying it.
TEST(AgentFlowFaults, AHandlerMayDestroyItsOwnFlowDuringTheCallThatRunsIt) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> run;
    Said said;
  };
  const Case cases[] = {
      {"a global handler, for typed input",
       [](Recorder& r) {
         r.flow->always("goodbye", [&r](Dialog&) { r.flow.reset(); });
         r.flow->handleUtterance("goodbye");
       },
       {}},
      {"the speaking callback, in say",
       [](Recorder& r) {
         r.onSpeak = [&r](const std::string&) { r.flow.reset(); };
         r.flow->say("Goodbye.");
       },
       {"Goodbye."}},
      {"the reply's body, in sayStream",
       [](Recorder& r) {
         r.flow->sayStream([&r](const TextSink& sink) {
           sink("Goodbye.");
           r.flow.reset();
         });
       },
       {"Goodbye."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    c.run(r);
    EXPECT_EQ(r.flow, nullptr);
    EXPECT_EQ(r.said(), c.said);
  }
}

// Regression: the longest time-out overflowed the timer's clock reading, so it fired at once.
TEST(AgentFlowFaults, TheLongestAnswerTimeOutWaitsInsteadOfFiringAtOnce) {
  auto timers = std::make_shared<quillet::platform::SerialQueue>("test.agent.timers");
  std::mutex mu;
  Said events;
  {
    AgentFlow flow(timers);
    flow.speakWith([](const std::string&) {});
    flow.listenFor("name", [&](Dialog& d) {
      std::string event;
      try {
        event = "answer " + d.ask("Your name?", {kMaxAnswerTimeout, std::nullopt, 0});
      } catch (const DialogNoMatch& e) {
        event = "no match: " + e.message();
      }
      std::lock_guard<std::mutex> hold(mu);
      events.push_back(event);
    });
    flow.handleUtterance("name");  // returns once the question waits, its timer set
    // A timer due at once has run after two rounds through its queue.
    quillet::platform::runAndWait(*timers, [] {});
    quillet::platform::runAndWait(*timers, [] {});
    flow.handleUtterance("Ada");
  }
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(events, Said{"answer Ada"});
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
