// Main of every GoogleTest executable. Each test process gets its own temporary folder and
// points TMPDIR and the XDG data, config, state and cache folders into it, so test cases
// run in parallel (each CTest entry is its own process) without sharing any file, and
// nothing lands in the user's own folders. The folder is removed at exit, after the
// process-wide objects made during the tests (a log queue that still writes, say) are gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string g_folder;

void RemoveProcessFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
}

std::string MakeProcessFolder() {
  // Under the build tree: a process-wide writer that outlives the removal at exit (a log
  // queue that is never destroyed) leaves its last file there, not in the shared /tmp.
  std::error_code made;
  std::filesystem::create_directories(QUILLET_TEST_TMP_ROOT, made);
  std::string pattern = std::string(QUILLET_TEST_TMP_ROOT) + "/quillet-test-XXXXXX";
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
  g_folder = MakeProcessFolder();
  if (g_folder.empty()) return 1;
  // Registered before any test makes a process-wide object, so it runs after their
  // destructors.
  std::atexit(RemoveProcessFolder);
  return RUN_ALL_TESTS();
}
