// Main of every GoogleTest executable. Each test process gets its own temporary folder and
// points TMPDIR and the XDG data, config, state and cache folders into it, so test cases
// run in parallel (each CTest entry is its own process) without sharing any file, and
// nothing lands in the user's own folders. The folder is removed when the tests end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string MakeProcessFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("quillet test main: mkdtemp");
    return {};
  }
  const struct {
    const char* variable;
    const char* sub;
  } folders[] = {{"TMPDIR", "tmp"},
                 {"XDG_CONFIG_HOME", "config"},
                 {"XDG_DATA_HOME", "data"},
                 {"XDG_STATE_HOME", "state"},
                 {"XDG_CACHE_HOME", "cache"}};
  for (const auto& f : folders) {
    const std::string path = pattern + "/" + f.sub;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    ::setenv(f.variable, path.c_str(), 1);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const std::string folder = MakeProcessFolder();
  if (folder.empty()) return 1;
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return result;
}
