// The real `quillet` program on the test display and session bus: it logs its start line,
// a second start hands over to it and ends with 0, and SIGTERM ends it with 0 after its
// confirmed quit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/desktop_session.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `path` until it holds `text`; false after `timeout`.
bool wait_for_text(const std::filesystem::path& path, const std::string& text, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(QuilletExecutableTest, StartsOnceHandsASecondStartOverAndEndsOnSigterm) {
  DesktopSession session;
  ASSERT_NE(session.display(), nullptr) << session.error();
  ASSERT_NE(session.bus(), nullptr) << session.error();

  const std::filesystem::path state = std::getenv("XDG_STATE_HOME");
  const auto log = state / "Quillet" / "Quillet.log";
  const auto output = state / "quillet-output.txt";
  ChildOptions first;
  first.argv = {QUILLET_EXECUTABLE, "--no-install"};
  first.output_path = output;
  const pid_t pid = startChild(first);
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(wait_for_text(log, ") starting; server https://", 60s))
      << "log: " << read_file(log) << "\noutput: " << read_file(output);
  // The default build has updates off and names the two build settings that turn them on.
  EXPECT_TRUE(wait_for_text(log, "set QUILLET_UPDATE_FEED_URL (an https:// address) and QUILLET_UPDATE_PUBLIC_KEY", 30s))
      << read_file(log);

  ChildOptions second = first;
  const pid_t again = startChild(second);
  ASSERT_GT(again, 0);
  int status = 0;
  ASSERT_TRUE(waitForChild(again, 30s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The first one is still there and logged one start only.
  EXPECT_EQ(::kill(pid, 0), 0);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  status = 0;
  const bool ended = waitForChild(pid, 30s, &status);
  if (!ended) stopChild(pid, 1000ms);
  ASSERT_TRUE(ended) << read_file(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << read_file(output);
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("starting; server"), text.rfind("starting; server"));
}

}  // namespace
}  // namespace quillet
