/*
 * Runs spoken question-and-answer turns for a conversation flow, and spaces text out for reading
 * character by character. The asking methods differ in how they interpret an answer and share one
 * question cycle, which speaks through the host, blocks for a reply and retries. Control also
 * leaves by exceptions: a lost host or a cancel raises DialogCancelled, a restart raises
 * DialogRestart, and used-up retries raise DialogNoMatch. The host is held weakly and locked
 * afresh for each use, so a dialog does not keep its flow alive between calls.
 */
#include "larkspur/voice/dialog.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <string_view>

#include "dialog_host.h"
#include "larkspur/voice/larkspur_error.h"
#include "text_trim.h"

namespace larkspur::voice {

const std::vector<std::string> defaultYesPhrases = {"yes",  "yeah",        "yep",  "correct",   "that's right",
                                                    "sure", "affirmative", "okay", "please do", "do it"};
const std::vector<std::string> defaultNoPhrases = {"no",       "nope",   "incorrect",   "that's wrong",
                                                   "negative", "cancel", "don't do it", "stop"};

namespace {

// Handed to the matcher by confirm() and choose(); when it gives no key, the answer counts as not
// understood and costs a retry.
constexpr float kAnswerThreshold = 0.55f;


// Searching resumes just past each replaced placeholder, so a prompt that itself contains
// "{prompt}" is inserted as it is and not expanded again. "Sorry. {prompt}" with "Which day?"
// gives "Sorry. Which day?"; a reprompt without the placeholder comes back unchanged.
std::string withPrompt(const std::string& reprompt, const std::string& prompt) {
  static const std::string kPlaceholder = "{prompt}";
  std::string out;
  size_t from = 0;
  for (size_t at = reprompt.find(kPlaceholder); at != std::string::npos; at = reprompt.find(kPlaceholder, from)) {
    out.append(reprompt, from, at - from);
    out += prompt;
    from = at + kPlaceholder.size();
  }
  out.append(reprompt, from, std::string::npos);
  return out;
}

// No timeout passes, and so does 0. The finiteness test is needed because NaN fails both range
// comparisons and would slip through them.
void checkTimeout(const std::optional<double>& timeout) {
  if (!timeout) return;
  const double t = *timeout;
  if (!std::isfinite(t) || t < 0 || t > kMaxAnswerTimeout) {
    throw LarkspurError::invalidArgument("An answer timeout must be a finite number of seconds from 0 to " +
                                         std::to_string(int64_t(kMaxAnswerTimeout)) + ", not " + std::to_string(t));
  }
}

}  // namespace

Dialog::Dialog(std::string triggerPhrase, std::weak_ptr<DialogHost> host, bool startedByTrigger)
    : triggerPhrase_(std::move(triggerPhrase)), host_(std::move(host)), startedByTrigger_(startedByTrigger) {}

// The returned pointer owns the host, which therefore stays alive for the length of the call made
// through it.
std::shared_ptr<DialogHost> Dialog::host() const {
  std::shared_ptr<DialogHost> host = host_.lock();
  if (!host) throw DialogCancelled();  // the flow is gone
  return host;
}

void Dialog::say(const std::string& text) { host()->say(text); }

// The question cycle: say the prompt, wait, interpret; an unusable answer or a time-out is
// retried with the reprompt while retries are left.
template <typename Interpret>
auto Dialog::question(const std::string& prompt, const AskOptions& options, const char* defaultReprompt,
                      int defaultRetries, Interpret interpret) {
  // Checked before anything is spoken, so a bad timeout fails without the prompt being heard.
  checkTimeout(options.timeout);
  const std::string reprompt = withPrompt(options.reprompt.value_or(defaultReprompt), prompt);
  // Counts repeats after the first try: 2 allows three answers in all, 0 allows one.
  const int limit = options.maxRetries.value_or(defaultRetries);
  int retries = 0;
  say(prompt);
  for (;;) {
    std::string answer;
    try {
      // Only DialogNoMatch is retried; a cancellation or restart thrown here goes straight to the
      // caller.
      answer = host()->waitForAnswer(*this, options.timeout);
    } catch (const DialogNoMatch&) {
      if (retries >= limit) throw;
      ++retries;
      say(reprompt);
      continue;
    }
    // The optional is tested, not the value in it, so a "no" from confirm() is a result and ends
    // the cycle.
    if (auto result = interpret(trimmedText(answer))) return *result;
    if (retries >= limit) throw DialogNoMatch("Gave up understanding: \"" + answer + "\"");
    ++retries;
    say(reprompt);
  }
}

std::string Dialog::ask(const std::string& prompt, const AskOptions& options) {
  return question(prompt, options, "Sorry, I didn't catch that. {prompt}", 2,
                  [](const std::string& answer) -> std::optional<std::string> {
                    // The answer arrives trimmed, so one of blanks alone is empty here and leads
                    // to the reprompt.
                    if (answer.empty()) return std::nullopt;
                    return answer;
                  });
}

bool Dialog::confirm(const std::string& prompt, const std::vector<std::string>& yesPhrases,
                     const std::vector<std::string>& noPhrases, const AskOptions& options) {
  // The keys only label the two groups for the comparison below; the caller's phrases need not
  // contain these words.
  const std::vector<PhraseOption> choices = {{"yes", yesPhrases}, {"no", noPhrases}};
  return question(prompt, options, "Sorry, I didn't catch that. Was that a yes or a no? {prompt}", 1,
                  [&](const std::string& answer) -> std::optional<bool> {
                    const std::optional<std::string> key = host()->matcher()->bestMatch(answer, choices,
                                                                                        kAnswerThreshold);
                    if (!key) return std::nullopt;
                    return *key == "yes";
                  });
}

std::string Dialog::choose(const std::string& prompt, const DialogChoices& options, const AskOptions& settings) {
  std::vector<PhraseOption> choices;
  choices.reserve(options.size());
  for (const auto& [name, synonyms] : options) {
    // The name is both the key returned and the first phrase matched: "tea" with the synonym
    // "chai" is matched by either and gives "tea".
    PhraseOption option{name, {name}};
    option.phrases.insert(option.phrases.end(), synonyms.begin(), synonyms.end());
    choices.push_back(std::move(option));
  }
  return question(prompt, settings, "Sorry, I didn't catch that. {prompt}", 2,
                  [&](const std::string& answer) -> std::optional<std::string> {
                    return host()->matcher()->bestMatch(answer, choices, kAnswerThreshold);
                  });
}

void Dialog::cancel() { throw DialogCancelled(); }

void Dialog::restart() { throw DialogRestart(); }

// Splits at the character boundaries a reader sees, so a letter and its combining accent stay
// together. "abc" becomes "a b c", and empty text stays empty.
std::string spellOut(const std::string& text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string out;
  if (U_FAILURE(status) || !characters) {
    // Without break data, one code point at a time.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      if (!out.empty()) out += ' ';
      u.tempSubStringBetween(i, u.moveIndex32(i, 1)).toUTF8String(out);
    }
    return out;
  }
  characters->setText(u);
  int32_t start = characters->first();
  // Each boundary closes one character and opens the next, so start must take over end before the
  // iterator moves on.
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
    if (!out.empty()) out += ' ';
    u.tempSubStringBetween(start, end).toUTF8String(out);
  }
  return out;
}

}  // namespace larkspur::voice
