/*
 * Runs each folder function through the same four steps: absolute variable, relative variable,
 * variable unset, and HOME unset too. EnvScope restores the environment after each case, so the
 * cases do not affect one another.
 */
#include "quillet/platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quillet::platform {
namespace {

// Sets or clears environment variables for one scope and puts them back afterwards.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    // Copies the old value, because the string getenv returns may change once the variable is set
    // again.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    // Restores newest first. A variable set three times has three entries, and the oldest, its
    // value before the test, has to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PathsTest, FollowTheXdgVariablesThenHome) {
  struct Case {
    const char* variable;
    std::filesystem::path (*folder)();
    const char* underHome;
  };
  const Case cases[] = {
      {"XDG_STATE_HOME", logsFolder, "/home/u/.local/state/Quillet"},
      {"XDG_DATA_HOME", dataFolder, "/home/u/.local/share/Quillet"},
      {"XDG_CACHE_HOME", cacheFolder, "/home/u/.cache"},
      {"XDG_CONFIG_HOME", configFolder, "/home/u/.config/Quillet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    EnvScope env;
    env.set("HOME", "/home/u");
    env.set(c.variable, "/x/y");
    // The cache folder is the only one without the "Quillet" part.
    const std::string expected = std::string(c.variable) == "XDG_CACHE_HOME" ? "/x/y" : "/x/y/Quillet";
    EXPECT_EQ(c.folder(), expected);
    env.set(c.variable, "relative/ignored");
    EXPECT_EQ(c.folder(), c.underHome);
    env.set(c.variable, nullptr);
    EXPECT_EQ(c.folder(), c.underHome);
    // The tested variable is already unset at this point, so no base is left and the result is
    // empty.
    env.set("HOME", nullptr);
    EXPECT_TRUE(c.folder().empty());
  }
}

}  // namespace
}  // namespace quillet::platform
