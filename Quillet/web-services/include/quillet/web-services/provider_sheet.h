// The provider sign-in sheet: "signIn.provider" checks the start address, opens the sign-in
// window over the page's window and answers with the address the sign-in returns on.
#pragma once

#include <functional>
#include <string_view>

#include "quillet/platform/sign_in_window.h"
#include "quillet/web_origin.h"
#include "quillet/window/page_dispatch.h"

namespace quillet {

class ProviderSheet final : public PageRequestService {
 public:
  // `windows` must outlive the sheet.
  ProviderSheet(platform::SignInWindows& windows, WebOrigin appOrigin, std::function<void(std::string_view)> log = {});
  ~ProviderSheet() override;

  bool handleRequest(const BridgeMessage& request, BridgeHost& host, PageWindow* window,
                      const BridgeReply& reply) override;
  // The same with the toolkit window to show the sheet over (null: the active window).
  bool handle(const BridgeMessage& request, void* parent, const BridgeReply& reply);

  bool open() const { return open_; }

 private:
  void finish(const platform::SignInEnd& end, const BridgeReply& reply);

  platform::SignInWindows& windows_;
  WebOrigin appOrigin_;
  std::function<void(std::string_view)> log_;
  bool open_ = false;
  std::shared_ptr<ProviderSheet*> self_;
};

}  // namespace quillet
