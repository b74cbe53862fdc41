// What a dialog handler of an AgentFlow speaks and asks through: free questions, yes/no
// questions and choices, each said, waited for, retried with a reprompt and interpreted;
// scratch state; and ending or restarting the dialog by throwing.
//
// Questions block the handler's thread until the flow delivers an answer or the question
// fails. A question fails with DialogCancelled when the dialog was cancelled or another
// question took its place, with DialogRestart on "start over", and with DialogNoMatch when
// it gave up (unusable answers or time-outs after its retries).
#pragma once

#include <any>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkspur::voice {

class DialogHost;
class PhraseMatcher;

struct AskOptions {
  // Seconds to wait for each answer; none waits without limit. Must be a finite number
  // from 0 up to kMaxAnswerTimeout, else the question throws LarkspurError::invalidArgument
  // before its prompt is said.
  std::optional<double> timeout;
  // Said before each retry; every "{prompt}" in it is replaced by the prompt.
  std::optional<std::string> reprompt;
  // Retries after the first attempt, shared by unusable answers and time-outs.
  std::optional<int> maxRetries;
};

// Longest answer time-out, in seconds: half of what a signed 64-bit count of nanoseconds holds
// (about 146 years), so a timer can add it to a steady-clock reading without overflowing.
inline constexpr double kMaxAnswerTimeout = 4611686018.0;

class DialogCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The dialog was cancelled"; }
};

class DialogRestart : public std::exception {
 public:
  const char* what() const noexcept override { return "The dialog was restarted"; }
};

class DialogNoMatch : public std::exception {
 public:
  explicit DialogNoMatch(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// "yes", "yeah", "yep", "correct", "that's right", "sure", "affirmative", "okay",
// "please do", "do it".
extern const std::vector<std::string> defaultYesPhrases;
// "no", "nope", "incorrect", "that's wrong", "negative", "cancel", "don't do it", "stop".
extern const std::vector<std::string> defaultNoPhrases;

// Choices in the caller's order: each option's name and its synonyms.
using DialogChoices = std::vector<std::pair<std::string, std::vector<std::string>>>;

class Dialog {
 public:
  // Made by the flow: for a trigger phrase (`startedByTrigger`), or for a global handler run
  // outside any dialog.
  Dialog(std::string triggerPhrase, std::weak_ptr<DialogHost> host, bool startedByTrigger);
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  const std::string& triggerPhrase() const { return triggerPhrase_; }
  bool startedByTrigger() const { return startedByTrigger_; }
  // Scratch values of the handler; empty in a new or restarted dialog.
  std::map<std::string, std::any>& state() { return state_; }

  // The flow's say: said handlers, then the speaking callback, the synthesizer or the
  // console line; an empty text does nothing. Throws what speaking throws.
  void say(const std::string& text);
  // The answer, trimmed of white space; an empty answer is retried.
  std::string ask(const std::string& prompt, const AskOptions& options = {});
  // True for yes, false for no, as the flow's phrase matcher decides at 0.55.
  bool confirm(const std::string& prompt, const std::vector<std::string>& yesPhrases = defaultYesPhrases,
               const std::vector<std::string>& noPhrases = defaultNoPhrases, const AskOptions& options = {});
  // The name of the chosen option; its name and synonyms are its phrases.
  std::string choose(const std::string& prompt, const DialogChoices& options, const AskOptions& settings = {});

  [[noreturn]] void cancel();
  [[noreturn]] void restart();

 private:
  template <typename Interpret>
  auto question(const std::string& prompt, const AskOptions& options, const char* defaultReprompt, int defaultRetries,
                Interpret interpret);
  std::shared_ptr<DialogHost> host() const;

  const std::string triggerPhrase_;
  const std::weak_ptr<DialogHost> host_;
  const bool startedByTrigger_;
  std::map<std::string, std::any> state_;
};

// The text's user-perceived characters joined by single spaces: "abc" gives "a b c".
std::string spellOut(const std::string& text);

}  // namespace larkspur::voice
