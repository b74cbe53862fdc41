// Every test process of the application gets its own user folders: XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME point into a fresh temporary folder
// before any test runs, so no test reads or writes the user's own settings, data or logs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "testing/temp_folder.h"

namespace quillet::testing {
namespace {

class UserFolders : public ::testing::Environment {
 public:
  UserFolders() {
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const auto folder = root_.path() / variable;
      std::filesystem::create_directories(folder);
      setenv(variable, folder.c_str(), 1);
    }
  }

 private:
  platform::testing::TempFolder root_{"quillet-app-test"};
};

// Made before main(), so that even static initialisers see the private folders; gtest owns it.
[[maybe_unused]] ::testing::Environment* const kUserFolders = ::testing::AddGlobalTestEnvironment(new UserFolders);

}  // namespace
}  // namespace quillet::testing
