// Dialog scripts driven by typed utterances, with what the flow says recorded and answer
// time-outs on a manual clock. Matching is by whole words (no model is loaded here).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "larkspur/voice/larkspur_error.h"
#include "testing/flow_recorder.h"

namespace larkspur::voice {
namespace {

using testing::after;
using testing::eventually;
using testing::later;
using testing::Recorder;
using testing::Said;
using testing::Step;

// One row of the table: setUp registers handlers on a fresh flow, steps are played in order, and
// the three lists are compared in full. Leaving errors or unmatched at its empty default therefore
// still asserts that there were none.
struct Script {
  const char* name;
  std::function<void(AgentFlow&)> setUp;
  std::vector<Step> steps;
  Said said;
  Said errors = {};
  Said unmatched = {};
};

// The order is time-out in seconds, reprompt text, number of retries; an unset field leaves the
// flow's default in force.
const AskOptions kFiveSeconds{5.0, std::nullopt, std::nullopt};

TEST(AgentFlowScripts, RunToTheirEnd) {
  const Script scripts[] = {
      {"confirm takes yes",
       [](AgentFlow& f) {
         // The utterance differs from the trigger in case and has an extra word before it, so this
         // script also covers how loosely a trigger matches.
         f.listenFor("order pizza", [](Dialog& d) { d.say(d.confirm("Shall I order?") ? "Ordered." : "Not ordered."); });
       },
       {{"Please ORDER PIZZA"}, {"yes please"}},
       {"Shall I order?", "Ordered."}},
      {"confirm reprompts once, then gives up quoting the answer",
       [](AgentFlow& f) {
         f.listenFor("order pizza", [](Dialog& d) {
           try {
             // The result is dropped because neither answer is a yes or a no. "maybe" uses up the
             // one default retry, and the second miss throws.
             d.confirm("Shall I order?");
           } catch (const DialogNoMatch& e) {
             // The answer was typed as "  perhaps\n", so the expected text also proves that the
             // quote is trimmed.
             d.say(e.message());
           }
         });
       },
       {{"order pizza"}, {"maybe"}, {"  perhaps\n"}},
       {"Shall I order?", "Sorry, I didn't catch that. Was that a yes or a no? Shall I order?",
        "Gave up understanding: \"perhaps\""}},
      {"an uncaught give-up starts over",
       [](AgentFlow& f) { f.listenFor("order pizza", [](Dialog& d) { d.confirm("Shall I order?"); }); },
       {{"order pizza"}, {"maybe"}, {"perhaps"}},
       {"Shall I order?", "Sorry, I didn't catch that. Was that a yes or a no? Shall I order?",
        "Sorry, I didn't get that. Let's start over."}},
      {"choose takes a synonym, and an option's own name without synonyms",
       [](AgentFlow& f) {
         f.listenFor("drink", [](Dialog& d) {
           // "tea" has an empty synonym list, so its own name has to match. "espresso" must come
           // back as the option name "coffee", not as the word that was heard.
           const DialogChoices drinks = {{"coffee", {"espresso", "latte"}}, {"tea", {}}};
           d.say(d.choose("Which drink?", drinks));
           d.say(d.choose("Another?", drinks));
         });
       },
       {{"drink"}, {"an espresso please"}, {"tea"}},
       {"Which drink?", "coffee", "Another?", "tea"}},
      {"ask with no retries times out once, with no reprompt",
       [](AgentFlow& f) {
         // Zero retries means the first time-out at 5 seconds is final, so the prompt is heard
         // once and the give-up line follows.
         f.listenFor("name", [](Dialog& d) { d.ask("Your name?", {5.0, std::nullopt, 0}); });
       },
       {{"name"}, after(5)},
       {"Your name?", "Sorry, I didn't get that. Let's start over."}},
      {"time-outs and unusable answers share the retries; the reprompt holds the prompt twice",
       [](AgentFlow& f) {
         f.listenFor("order pizza", [](Dialog& d) {
           // Two retries allow three rounds: the time-out uses the first, "hmm" the second, and
           // "nope" answers the third. Both {prompt} marks must be replaced in each reprompt.
           d.say(d.confirm("Sure?", defaultYesPhrases, defaultNoPhrases, {2.0, "Again: {prompt} {prompt}", 2})
                     ? "yes"
                     : "no");
         });
       },
       {{"order pizza"}, after(2), {"hmm"}, {"nope"}},
       {"Sure?", "Again: Sure? Sure?", "Again: Sure? Sure?", "no"}},
      {"an answer is returned trimmed and the time-out does not fire after it",
       [](AgentFlow& f) {
         // The later(60) step runs far past the 5 second limit, so a timer still armed after the
         // answer would add a line to what was said.
         f.listenFor("name", [](Dialog& d) { d.say("Hello " + d.ask("Your name?", kFiveSeconds) + "."); });
       },
       {{"name"}, {"  Ada \n"}, later(60)},
       {"Your name?", "Hello Ada."}},
      {"cancel during a yes/no question ends the dialog, not a no",
       [](AgentFlow& f) {
         // If cancel were taken as a refusal, "no" would be spoken. The "yes" that follows finds
         // no open question and must land in the unmatched list.
         f.listenFor("order pizza", [](Dialog& d) { d.say(d.confirm("Shall I order?") ? "yes" : "no"); });
       },
       {{"order pizza"}, {"cancel"}, {"yes"}},
       {"Shall I order?"},
       {},
       {"yes"}},
      {"start over during a question restarts with empty state",
       [](AgentFlow& f) {
         f.listenFor("order pizza", [](Dialog& d) {
           d.say(d.state().empty() ? "fresh" : "stale");
           // Written before the question, so a restart that kept the old state would say "stale"
           // on the second run. The final "large" answers the question asked by that second run.
           d.state()["size"] = std::string("large");
           d.ask("What size?");
         });
       },
       {{"order pizza"}, {"start over"}, {"large"}},
       {"fresh", "What size?", "fresh", "What size?"}},
      {"an answer that resembles a trigger is still the answer",
       [](AgentFlow& f) {
         // While a question is open the utterance goes to it first; starting a second dialog here
         // would repeat the prompt instead of echoing the answer.
         f.listenFor("order pizza", [](Dialog& d) { d.say("You said " + d.ask("What next?") + "."); });
       },
       {{"order pizza"}, {"order pizza"}},
       {"What next?", "You said order pizza."}},
      {"without phrases and dialogs the built-ins are no candidates",
       [](AgentFlow&) {},
       {{"cancel"}, {"start over"}},
       {},
       {},
       {"cancel", "start over"}},
      {"a global handler outside a dialog gets a dialog of its own; restart there does nothing",
       [](AgentFlow& f) {
         // The trigger phrase is the registered "help", not the whole utterance "help me".
         f.always("help", [](Dialog& d) { d.say("Help for " + d.triggerPhrase() + "."); });
         f.always("again", [](Dialog& d) { d.restart(); });
       },
       {{"help me"}, {"again"}},
       {"Help for help."}},
      {"a handler that throws anything reaches the error handlers and the flow lives on",
       [](AgentFlow& f) {
         // An int is not a std::exception and carries no message, hence the expected "Unknown
         // error". The LarkspurError below keeps its own text, and "hello" afterwards shows that
         // matching still works.
         f.listenFor("crash", [](Dialog&) { throw 42; });
         f.always("boom", [](Dialog&) { throw LarkspurError::custom("boom", -9); });
         f.listenFor("hello", [](Dialog& d) { d.say("Hi."); });
       },
       {{"crash"}, {"boom"}, {"hello"}},
       {"Hi."},
       {"Unknown error", "boom"}},
      {"a question in a global handler without a time-out fails at once",
       [](AgentFlow& f) { f.always("help", [](Dialog& d) { d.ask("What do you need?"); }); },
       {{"help"}},
       {"What do you need?", "Sorry, I didn't catch that. What do you need?",
        "Sorry, I didn't catch that. What do you need?"},
       {"Timed out waiting for an answer"}},
      {"a bad time-out is refused before the prompt",
       [](AgentFlow& f) {
         // NaN compares false with everything, so a check written only as "below 0 or above the
         // limit" would let it through; it needs its own row.
         const std::pair<const char*, double> timeouts[] = {{"negative", -1.0},
                                                            {"nan", std::numeric_limits<double>::quiet_NaN()},
                                                            {"endless", std::numeric_limits<double>::infinity()},
                                                            {"huge", 1e10},
                                                            // overflowed the timer's clock
                                                            {"overflowing", 9223372036.0}};
         for (const auto& [name, t] : timeouts) {
           // The init-capture copies the number into the handler, which runs after this set-up
           // function and its array are gone. "Never said" is in no expected list, which shows
           // that the refusal comes before the prompt.
           f.listenFor(name, [t = t](Dialog& d) { d.ask("Never said", {t, std::nullopt, std::nullopt}); });
         }
       },
       {{"negative"}, {"nan"}, {"endless"}, {"huge"}, {"overflowing"}},
       {},
       {"An answer timeout must be a finite number of seconds from 0 to 4611686018, not -1.000000",
        "An answer timeout must be a finite number of seconds from 0 to 4611686018, not nan",
        "An answer timeout must be a finite number of seconds from 0 to 4611686018, not inf",
        "An answer timeout must be a finite number of seconds from 0 to 4611686018, not 10000000000.000000",
        "An answer timeout must be a finite number of seconds from 0 to 4611686018, not 9223372036.000000"}},
  };
  for (const Script& script : scripts) {
    // All scripts share one TEST, so without this trace a failure would not tell which row it
    // belongs to.
    SCOPED_TRACE(script.name);
    // A new recorder for each script keeps handlers and recorded lines from leaking into the next
    // one.
    Recorder r;
    script.setUp(*r.flow);
    for (const Step& step : script.steps) r.run(step);
    // Wait for the dialog to finish before comparing, or the lists could be read while a handler
    // still has something to say.
    eventually([&] { return !r.flow->isActive(); }, "the dialog ends");
    // EXPECT rather than ASSERT: one wrong list still lets the other two, and the remaining
    // scripts, be checked.
    EXPECT_EQ(r.said(), script.said);
    EXPECT_EQ(r.errors(), script.errors);
    EXPECT_EQ(r.unmatched(), script.unmatched);
  }
}

}  // namespace
}  // namespace larkspur::voice
