#include "quillet/capture/helper_service.h"

#include "quillet/audiokit/log.h"

namespace quillet {

HelperService::HelperService(platform::MainLoop& main, Preferences& preferences, StandaloneHelper& helper,
                             ServerFactory makeServer)
    : log(&audiokit::log), preferences_(preferences), helper_(helper), makeServer_(std::move(makeServer)) {
  if (!makeServer_) makeServer_ = [&main] { return std::make_unique<audiokit::HelperServer>(main); };
  helper_.onLaunched = [this] { stop(); };
  helper_.onTerminated = [this] { start(); };
}

HelperService::~HelperService() {
  helper_.onLaunched = nullptr;
  helper_.onTerminated = nullptr;
  shutdownServer();
}

void HelperService::start() {
  if (!preferences_.d().boolValue(pref::serveBrowsers).value_or(true)) {
    stop();
    return;
  }
  if (helper_.running()) {
    if (log) log("The standalone Audio Helper is running; it serves browsers");
    stop();
    return;
  }
  if (server_) return;
  auto server = makeServer_();
  const uint64_t generation = ++generation_;
  server->setOnStatus([this, generation, weak = std::weak_ptr<int>(alive_)](const audiokit::HelperStatus& s) {
    // A report can still be on its way from a server that has since been stopped.
    if (weak.expired() || !server_ || generation != generation_) return;
    status_ = s;
    if (onChange) onChange();
  });
  server->start();
  server_ = std::move(server);
}

void HelperService::stop() {
  shutdownServer();
  status_ = {};
  if (onChange) onChange();
}

void HelperService::shutdownServer() {
  if (!server_) return;
  // No report of this server may land after the reset status: its callback goes first.
  server_->setOnStatus({});
  server_->shutdown();
  server_.reset();
}

void HelperService::offerRemoval() {
  if (preferences_.d().boolValue(pref::offeredHelperRemoval).value_or(false)) return;
  // Without an installed helper the offer ends here, leaving "offeredHelperRemoval" unset
  // so that it could still come once one is found. No alert or move to the Trash is built:
  // the standalone helper does not exist on Linux.
  if (!standaloneHelperURL()) return;
}

}  // namespace quillet
