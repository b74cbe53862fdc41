/*
 * Hands posted messages to the receiver registered for their handler and records what it answers,
 * at once or later. In the other direction, script calls queue up until finishScript() completes
 * them, oldest first.
 */
#include "testing/fake_web_view.h"

namespace quillet::platform::testing {

std::string FakeWebView::ScriptCall::argument(const std::string& name) const {
  for (const auto& a : arguments) {
    if (a.name == name) return a.json;
  }
  return {};
}

std::shared_ptr<FakeWebView::Answer> FakeWebView::post(PageMessage message) {
  auto answer = std::make_shared<Answer>();
  auto receiver = receivers_.find(message.handler);
  if (receiver == receivers_.end() || !receiver->second) {
    answer->answered = true;
    answer->calls = 1;
    return answer;
  }
  // Calls a copy, so a receiver that replaces itself through setMessageReceiver() does not destroy
  // the function being run.
  PageMessageReceiver call = receiver->second;
  call(std::move(message), PageAnswer([answer](std::optional<std::string> json) {
    ++answer->calls;
    // The first answer stands, but each one is counted: a reply followed by a rejection leaves
    // `json` set, `rejected` empty and `calls` at 2.
    if (answer->answered) return;
    answer->answered = true;
    answer->json = std::move(json);
  }, [answer](std::string error) {
    ++answer->calls;
    if (answer->answered) return;
    answer->answered = true;
    answer->rejected = std::move(error);
  }));
  return answer;
}

std::shared_ptr<FakeWebView::Answer> FakeWebView::postText(const std::string& origin, const std::string& text,
                                                           bool isMainFrame) {
  PageMessage message;
  message.handler = "quillet";
  message.origin = origin;
  message.isMainFrame = isMainFrame;
  message.bodyIsText = true;
  message.body = text;
  return post(std::move(message));
}

bool FakeWebView::finishScript(ScriptOutcome outcome) {
  if (scriptCalls_.empty()) return false;
  // Taken off the queue before `done` runs, because `done` may queue another script call or finish
  // the next.
  ScriptCall call = std::move(scriptCalls_.front());
  scriptCalls_.pop_front();
  if (call.done) call.done(std::move(outcome));
  return true;
}

void FakeWebView::setMessageReceiver(std::string_view handler, PageMessageReceiver receiver) {
  receivers_[std::string(handler)] = std::move(receiver);
}

void FakeWebView::callAsyncFunction(std::string_view body, const std::vector<ScriptArgument>& arguments,
                                    std::function<void(ScriptOutcome)> done) {
  scriptCalls_.push_back(ScriptCall{std::string(body), arguments, std::move(done)});
}

}  // namespace quillet::platform::testing
