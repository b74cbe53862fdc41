// The help shipped with a build, through the application's real composition: the page that
// said "hello" is offered "bundledHelp", gets the topics in the answer to "help.bundle" and
// fetches a help video from the "quillet-help" scheme.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "application_run.h"
#include "quillet/application/app_controller.h"
#include "quillet/window/help_scheme.h"
#include "testing/temp_folder.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;

// The page's answers are checked against two things set up here: the bytes written to ten.mp4 and
// the handler's own helpBundle().
TEST(ShippedHelp, APageOfTheApplicationGetsTheTopicsAndTheVideos) {
  platform::testing::TempFolder folder;
  const auto help_root = folder.path() / "Help";
  std::filesystem::create_directories(help_root);
  std::ofstream(help_root / "ten.mp4", std::ios::binary) << "0123456789";
  std::ofstream(help_root / "topics.json")
      << R"({"topics": [{"title": "Ten", "video": {"id": "ab", "file": "ten.mp4", "seconds": 3}}]})";
  // Declared after the folder it reads and before the run that gets its address, so it is
  // destroyed after the run and before the folder.
  const HelpSchemeHandler help(help_root);
  ASSERT_TRUE(help.present());

  RunOptions options;
  options.mode = "silent";  // says hello, then waits
  options.help = &help;
  ApplicationRun run(options);
  ASSERT_TRUE(run.start()) << run.error();
  std::vector<std::string> capabilities;
  // A failed ASSERT inside the script below returns from that lambda alone and the test body goes
  // on, so these defaults make the later check fail with "no answer".
  struct {
    bool failed = true;
    std::string text = "no answer";
  } page;
  run.run([&](ApplicationRun& r) {
    ASSERT_TRUE(r.waitForReport("hello", 30s));
    // Shared with the callback, so an answer that comes after the 20 second wait has given up
    // still finds a live promise to set.
    auto answered = std::make_shared<std::promise<platform::ScriptOutcome>>();
    auto outcome = answered->get_future();
    r.onMain([&] {
      auto& content = r.shell().app()->primaryWindow()->content();
      capabilities = content.bridge().capabilities();
      content.webView().view().callAsyncFunction(R"(
        const reply = await window.webkit.messageHandlers.quillet.postMessage(
            {v: 1, type: "help.bundle", id: "help-1", payload: {}});
        const video = await fetch("quillet-help://video/ab");
        return {reply, status: video.status, body: await video.text()};)",
                                                  {}, [answered](platform::ScriptOutcome o) { answered->set_value(o); });
    });
    // Waited for outside onMain, which leaves the main thread free to serve the page's message and
    // its fetch.
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    const auto o = outcome.get();
    page.failed = o.failed;
    page.text = o.failed ? o.error : o.json;
  });
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "bundledHelp"), capabilities.end());
  ASSERT_FALSE(page.failed) << page.text;
  const auto value = parse_json_text(page.text);
  ASSERT_TRUE(value && value->if_object()) << page.text;
  const Object& got = *value->if_object();
  EXPECT_EQ(read_int(got, "status"), 200) << page.text;
  // The page asked for "ab" and never named the file, so these ten bytes show that the id was
  // looked up in topics.json.
  EXPECT_EQ(read_string(got, "body"), "0123456789") << page.text;
  const Object* reply = read_object(got, "reply");
  ASSERT_TRUE(reply) << page.text;
  const Object* payload = read_object(*reply, "payload");
  ASSERT_TRUE(payload) << page.text;
  EXPECT_EQ(Value(*payload), Value(help.helpBundle())) << page.text;
}

}  // namespace
}  // namespace quillet::e2e
