/*
 * Lets the web page sign in through a provider in a separate window and hands the callback address
 * back to it. A request passes from handleRequest to handle, which checks it and opens the window;
 * when the window ends, finish turns the outcome into a reply. The open_ flag spans that time, so
 * a second request is told "busy". The window's callback holds only a weak pointer to a shared
 * cell naming the sheet, so an end that comes after the sheet is gone is still answered, with
 * "failed".
 */
#include "quillet/web-services/provider_sheet.h"

#include "quillet/audiokit/log.h"
#include "quillet/sign_in_rules.h"

namespace quillet {

ProviderSheet::ProviderSheet(platform::SignInWindows& windows, WebOrigin appOrigin,
                             std::function<void(std::string_view)> log)
    : windows_(windows), appOrigin_(std::move(appOrigin)), log_(std::move(log)),
      self_(std::make_shared<ProviderSheet*>(this)) {
  if (!log_) log_ = [](std::string_view line) { audiokit::log(line); };
}

ProviderSheet::~ProviderSheet() { *self_ = nullptr; }

bool ProviderSheet::handleRequest(const BridgeMessage& request, BridgeHost&, PageWindow* window,
                                   const BridgeReply& reply) {
  return handle(request, window ? window->alertParent() : nullptr, reply);
}

bool ProviderSheet::handle(const BridgeMessage& request, void* parent, const BridgeReply& reply) {
  // False means the request is of another type and reply is untouched. Each later path returns
  // true, including refusals, because the request has been taken on.
  if (request.type != "signIn.provider") return false;
  if (open_) {
    reply.fail("busy");
    return true;
  }
  const auto provider = request.read_string("provider");
  if (!provider) {
    reply.fail("invalid");
    return true;
  }
  // The window gets the address start_url returns, not the page's own text, so nothing opens
  // unless the url, provider and app origin pass its check.
  const auto start = ProviderSignIn::start_url(request.read_string("url").value_or(""), *provider, appOrigin_);
  if (!start) {
    reply.fail("invalid");
    return true;
  }
  std::weak_ptr<ProviderSheet*> weak = self_;
  open_ = windows_.open(start->text(), std::string(ProviderSignIn::callbackScheme), parent,
                        [weak, reply](platform::SignInEnd end) {
                          auto self = weak.lock();
                          if (self && *self) {
                            (*self)->finish(end, reply);
                          } else {
                            reply.fail("failed");
                          }
                        });
  // A window that did not open is answered here, without going through finish() or its log line.
  if (!open_) reply.fail("failed");
  return true;
}

void ProviderSheet::finish(const platform::SignInEnd& end, const BridgeReply& reply) {
  // Cleared before any reply, so each outcome leaves the sheet ready for a new request.
  open_ = false;
  if (end.kind == platform::SignInEnd::Kind::callback) {
    // A callback address that does not parse or is not a valid return falls through to the log
    // line and the "failed" reply below.
    if (auto url = Url::parse(end.url); url && ProviderSignIn::is_return(*url)) {
      reply.send(Object{{"url", url->text()}});
      return;
    }
  }
  if (end.kind == platform::SignInEnd::Kind::cancelled) {
    reply.fail("cancelled");
    return;
  }
  // The window's own reason is used only for a failed end that has one. A refused callback is
  // logged as "no callback".
  log_("Provider sign-in sheet failed: " +
       (end.kind == platform::SignInEnd::Kind::failed && !end.reason.empty() ? end.reason : std::string("no callback")));
  reply.fail("failed");
}

}  // namespace quillet
