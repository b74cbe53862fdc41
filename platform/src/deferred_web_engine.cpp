// A web engine made on first use: until its first view, schemes are kept and cookie requests
// wait, and both reach the engine once it is made.
#include <deque>
#include <utility>
#include <vector>

#include "quillet/platform/web_engine.h"

namespace quillet::platform {
namespace {

class DeferredWebEngine final : public WebEngine {
 public:
  explicit DeferredWebEngine(std::function<std::unique_ptr<WebEngine>()> make) : make_(std::move(make)) {}

  std::unique_ptr<WebView> createView() override { return engine().createView(); }

  void registerScheme(const std::string& scheme, const std::string& allowOrigin, SchemeHandler handler) override {
    if (engine_) return engine_->registerScheme(scheme, allowOrigin, std::move(handler));
    schemes_.push_back(Scheme{scheme, allowOrigin, std::move(handler)});
  }

  const std::string& userAgent() const override { return const_cast<DeferredWebEngine*>(this)->engine().userAgent(); }

  CookieStore* cookieStore() override { return &cookies_; }

 private:
  struct Scheme {
    std::string name, allowOrigin;
    SchemeHandler handler;
  };

  // The store's requests: held until the engine is made, then passed on in their order.
  class Cookies final : public CookieStore {
   public:
    void allCookies(std::function<void(std::optional<std::vector<WebCookie>>)> done) override {
      if (ready_) {
        if (real_) return real_->allCookies(std::move(done));
        return done(std::nullopt);
      }
      waiting_.push_back([this, done = std::move(done)]() mutable { allCookies(std::move(done)); });
    }
    void addCookie(const WebCookie& cookie, std::function<void(bool)> done) override {
      if (ready_) {
        if (real_) return real_->addCookie(cookie, std::move(done));
        return done(false);
      }
      waiting_.push_back([this, cookie, done = std::move(done)]() mutable { addCookie(cookie, std::move(done)); });
    }
    void setOnChange(std::function<void()> onChange) override {
      onChange_ = std::move(onChange);
      if (real_) real_->setOnChange(onChange_);
    }

    // The engine is made: `real` (none when it keeps no cookies) takes the change observer
    // and the waiting requests.
    void engineMade(CookieStore* real) {
      real_ = real;
      ready_ = true;
      if (real_ && onChange_) real_->setOnChange(onChange_);
      auto waiting = std::move(waiting_);
      waiting_.clear();
      for (auto& request : waiting) request();
    }

   private:
    bool ready_ = false;
    CookieStore* real_ = nullptr;
    std::function<void()> onChange_;
    std::deque<std::function<void()>> waiting_;
  };

  WebEngine& engine() {
    if (!engine_) {
      engine_ = make_();
      for (auto& s : schemes_) engine_->registerScheme(s.name, s.allowOrigin, std::move(s.handler));
      schemes_.clear();
      cookies_.engineMade(engine_->cookieStore());
    }
    return *engine_;
  }

  std::function<std::unique_ptr<WebEngine>()> make_;
  std::unique_ptr<WebEngine> engine_;
  std::vector<Scheme> schemes_;
  Cookies cookies_;
};

}  // namespace

std::unique_ptr<WebEngine> deferWebEngine(std::function<std::unique_ptr<WebEngine>()> make) {
  return std::make_unique<DeferredWebEngine>(std::move(make));
}

}  // namespace quillet::platform
