// CookieStore over the shared context's WebKitCookieManager.
#pragma once

#include <memory>

#include "quillet/platform/cookie_store.h"

// Declared here so that files including this header need no WebKit headers.
typedef struct _WebKitCookieManager WebKitCookieManager;

namespace quillet::platform {

class WebKitCookieStore final : public CookieStore {
 public:
  // Holds a reference to `manager`.
  explicit WebKitCookieStore(WebKitCookieManager* manager);
  ~WebKitCookieStore() override;
  // Not copyable: the "changed" handler is bound to this object's address, and the destructor
  // gives back exactly one reference.
  WebKitCookieStore(const WebKitCookieStore&) = delete;
  WebKitCookieStore& operator=(const WebKitCookieStore&) = delete;

  void allCookies(std::function<void(std::optional<std::vector<WebCookie>>)> done) override;
  void addCookie(const WebCookie& cookie, std::function<void(bool added)> done) override;
  void setOnChange(std::function<void()> onChange) override;

 private:
  static void changed(WebKitCookieManager*, void* data);

  WebKitCookieManager* manager_;
  std::function<void()> onChange_;
  // The store's strong hold on the flag; calls under way hold it weakly, so they can tell that the
  // store is gone.
  std::shared_ptr<bool> alive_;
};

}  // namespace quillet::platform
