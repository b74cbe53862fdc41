// A test's engine folder goes for good: the engine's web and network processes, which may
// still write there as they end (the network process stores what it cached), have ended
// before the folder is removed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

TEST(EngineFolderTest, GoesOnlyOnceTheEngineProcessesHaveEnded) {
  ASSERT_TRUE(testing::startToolkit()) << "no display";
  fs::path path;
  {
    testing::EngineFolder folder;
    path = folder.path();
    auto engine = testing::createTestEngine(folder.path(), {});
    // Pages whose answers the engine's cache stores, some of them only as its process ends.
    testing::HttpTestServer server{"127.0.0.1"};
    for (int i = 0; i < 8; ++i) {
      testing::HttpScript html;
      html.headers = {{"Content-Type", "text/html"}};
      html.body = "<!doctype html><script>document.title = 'done:" + std::to_string(i) + "';</script>";
      server.script("/" + std::to_string(i) + ".html", html);
    }
    auto view = engine->createView();
    testing::OffscreenViewHost window(*view);
    for (int i = 0; i < 8; ++i) {
      view->loadUrl(server.url("/" + std::to_string(i) + ".html"));
      ASSERT_TRUE(testing::spinUntil([&] { return view->title() == "done:" + std::to_string(i); }));
    }
  }  // the view, the engine, then the folder
  EXPECT_TRUE(testing::waitForEngineProcesses(std::chrono::milliseconds(0))) << "a process outlived the folder";
  ASSERT_TRUE(testing::waitForEngineProcesses());
  EXPECT_FALSE(fs::exists(path)) << path << " came back";
}

}  // namespace
}  // namespace quillet::platform
