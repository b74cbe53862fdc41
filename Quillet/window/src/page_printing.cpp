#include "quillet/window/page_printing.h"

#include <memory>
#include <utility>

#include "quillet/graphemes.h"
#include "quillet/payload.h"

namespace quillet {

namespace {

// JSON text of the largest markup: most characters of real markup stay as they are, a few
// grow to escapes; what does not fit arrives marked too large and is refused as such.
constexpr size_t kPrintTransportBytes = 64 * 1024 * 1024;

// Who sent the request, and whether its window can print; none when it may go on.
std::optional<PrintRefusal> refuseSender(const platform::PageMessage& message, const OriginRules& rules,
                                          bool inWindow) {
  // The frame as the view's transport names it; an opaque origin ("null") names nobody.
  const auto origin = WebOrigin::from_string(message.origin);
  // Whichever frame sent it, it must be of the application's own origin; development
  // origins never print.
  if (!origin || !(*origin == rules.app_origin)) return PrintRefusal::not_allowed;
  if (!inWindow) return PrintRefusal::not_allowed;
  return std::nullopt;
}

}  // namespace

platform::MessageHandlerSpec printHandler() {
  // A frame of another origin is refused before its markup leaves the web process: its
  // promise is rejected with the same code as a refusal here.
  return {std::string(kPrintHandlerName), kPrintTransportBytes, std::string(errorCode(PrintRefusal::not_allowed))};
}

const std::string& printUserScript() {
  static const std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quilletPrint;
  if (!handler) return;
  const post = handler.postMessage;
  const fire = (name) => window.dispatchEvent(new Event(name));
  window.print = function print() {
    const main = window === window.top;
    fire("beforeprint");
    let request = {frame: "main"};
    if (!main) {
      const title = Array.from(String(document.title || "")).slice(0, 200).join("");
      request = {frame: "sub", title, html: document.documentElement.outerHTML};
    }
    let reply;
    try {
      reply = Promise.resolve(post.call(handler, request));
    } catch (error) {
      reply = Promise.reject(error);
    }
    reply.then(() => fire("afterprint"), () => fire("afterprint"));
  };
})();)JS";
  return script;
}

std::string_view errorCode(PrintRefusal refusal) {
  return refusal == PrintRefusal::too_large ? "too_large" : "not_allowed";
}

PrintDecision decidePrint(const platform::PageMessage& message, const OriginRules& rules, bool inWindow) {
  if (auto refusal = refuseSender(message, rules, inWindow)) return *refusal;
  if (message.tooLarge) return PrintRefusal::too_large;
  if (message.bodyIsText) return PrintRefusal::not_allowed;
  const auto body = parse_json_text(message.body);
  const Object* request = body ? body->if_object() : nullptr;
  if (!request) return PrintRefusal::not_allowed;
  if (message.isMainFrame || read_string(*request, "frame") == "main") return PrintWholeView{};
  auto html = read_string(*request, "html");
  if (!html || html->size() > kMaxPrintHtmlBytes) return PrintRefusal::too_large;
  PrintMarkup markup{std::move(*html), std::nullopt};
  if (auto title = read_string(*request, "title")) markup.title = std::string(grapheme_prefix(*title, kMaxPrintTitle));
  return markup;
}

PrintHandler::PrintHandler(platform::PagePrinter& printer, OriginRules rules, std::string baseUrl)
    : printer_(printer), rules_(std::move(rules)), baseUrl_(std::move(baseUrl)) {}

void PrintHandler::attach(platform::WebView& view) {
  view.setMessageReceiver(kPrintHandlerName, [this, &view](platform::PageMessage message, platform::PageAnswer answer) {
    handle(view, std::move(message), std::move(answer));
  });
}

void PrintHandler::handle(platform::WebView& view, platform::PageMessage message, platform::PageAnswer answer) {
  // Whatever ends the job answers once; a job that never calls back answers null when its
  // answer is dropped.
  auto once = std::make_shared<platform::PageAnswer>(std::move(answer));
  auto reply = [once](std::optional<std::string> json) {
    if (!*once) return;
    auto send = std::move(*once);
    *once = nullptr;
    send(std::move(json));
  };
  // A refusal rejects the page's promise with its code.
  auto refuse = [once](PrintRefusal refusal) {
    if (!*once) return;
    auto send = std::move(*once);
    *once = nullptr;
    send.reject(std::string(errorCode(refusal)));
  };
  const bool inWindow = printer_.canPrint(view);
  if (auto refusal = refuseSender(message, rules_, inWindow)) return refuse(*refusal);
  // A window that prints or shows a dialog already prints nothing more: answered before
  // the body is even read.
  if (printer_.isBusy(view)) return reply("true");
  PrintDecision decision = decidePrint(message, rules_, inWindow);
  if (auto* refusal = std::get_if<PrintRefusal>(&decision)) return refuse(*refusal);
  auto printed = [reply] { reply("true"); };
  if (std::holds_alternative<PrintWholeView>(decision)) return printer_.printView(view, printed);
  auto& markup = std::get<PrintMarkup>(decision);
  printer_.printHtml(view, markup.html, baseUrl_, markup.title, printed);
}

}  // namespace quillet
