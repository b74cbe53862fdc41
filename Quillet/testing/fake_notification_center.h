// A double of the desktop's notification server.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillet/platform/notifications.h"

namespace quillet::testing {

// Records posts; probes wait until the test answers them.
class FakeCenter final : public platform::Notifications {
 public:
  struct Post {
    std::string key;
    platform::Notification notification;
  };
  std::vector<Post> posts;
  std::vector<std::function<void(platform::Status)>> probes;

  void post(const std::string& key, const platform::Notification& n) override { posts.push_back({key, n}); }
  void probe(std::function<void(platform::Status)> done) override { probes.push_back(std::move(done)); }

  void answer(platform::Status status) {
    auto pending = std::move(probes);
    probes.clear();
    for (auto& done : pending) done(status);
  }
  void click(const std::string& key, const std::string& action = "default") {
    if (onAction) onAction(key, action);
  }
};

}  // namespace quillet::testing
