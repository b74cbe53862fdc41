// A flow driven by a microphone transcriber the caller gives: its completed lines come from
// scripted passes of the fake core, fed by hand, and reach the flow on its line queue. The
// embedding model is the generated one, in its cache subfolder of the models folder; the
// folder holds no recognition set, so a microphone of the flow's own could not load.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "larkspur/voice/model_spec.h"
#include "testing/fake_core.h"
#include "testing/flow_recorder.h"
#include "testing/temp_folder.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Said;

const fs::path kModels = QUILLET_TEST_MODELS_DIR;

bool contains(const Said& all, const std::string& one) { return std::find(all.begin(), all.end(), one) != all.end(); }

class GivenMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path embedding = folder.path() / ModelCache::key(ModelSpec::embedding("embeddinggemma-300m", "q4"));
    fs::create_directories(embedding);
    for (const auto& entry : fs::directory_iterator(kModels / "sentence_embedding")) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), embedding / entry.path().filename());
    }
    mic->core(core.api())
        .use(Transcriber::create("/m", ModelArch::tinyStreaming, std::nullopt, std::nullopt, core.api()))
        .load();
    r.flow->modelsFrom(folder.path()).speech(false).useMicTranscriber(mic).onHeard([this](const std::string& text) {
      r.note("heard " + text);
    });
  }

  // The microphone completes a line.
  void line(const std::string& text) {
    core.passes.push_back({testing::FakeLine{text, ++lineId, 1, 1, 1, 1, 0}});
    mic->stream()->updateTranscription(0);
  }
  void awaitUnmatched(const std::string& text) {
    eventually([&] { return contains(r.unmatched(), text); }, "the line reaches the flow");
  }

  testing::FakeCore core;
  testing::TempFolder folder;
  std::shared_ptr<MicTranscriber> mic = MicTranscriber::create(16000, 1, 1024);
  testing::Recorder r;
  uint64_t lineId = 0;
};

// Regression: each load() added another listener to the microphone, so a line was handled
// once per load.
TEST_F(GivenMicrophone, LoadedTwiceItsLinesAreHandledOnce) {
  r.flow->load();
  r.flow->load();
  line("one");
  line("two");
  awaitUnmatched("two");  // lines are handled in order: a second "one" would come before
  EXPECT_EQ(r.events(), (Said{"heard one", "heard two"}));
  EXPECT_EQ(r.unmatched(), (Said{"one", "two"}));
}

// Regression: close() dropped the given microphone, whose listener still drove the flow, and
// the next load() built a microphone of its own.
TEST_F(GivenMicrophone, CloseKeepsItButItsLinesDriveTheFlowOnlyAfterTheNextLoad) {
  r.flow->load();
  line("before");
  awaitUnmatched("before");
  r.flow->close();
  line("while closed");
  r.flow->load();  // an own microphone would fail to load here
  line("after");
  awaitUnmatched("after");
  EXPECT_EQ(r.unmatched(), (Said{"before", "after"}));
  EXPECT_EQ(r.events(), (Said{"heard before", "heard after"}));
}

// Regression: closing the flow while it spoke left the given microphone muted for good.
TEST_F(GivenMicrophone, CloseWhileSayingUnmutesItAndLaterSaysLeaveItAlone) {
  r.flow->load();
  bool mutedWhileSaying = false, mutedAfterClose = true;
  r.onSpeak = [&](const std::string&) {
    mutedWhileSaying = mic->isMuted();
    r.flow->close();
    mutedAfterClose = mic->isMuted();
  };
  r.flow->say("Bye.");
  EXPECT_TRUE(mutedWhileSaying);
  EXPECT_FALSE(mutedAfterClose);
  EXPECT_FALSE(mic->isMuted());

  r.onSpeak = [&](const std::string&) { mutedWhileSaying = mic->isMuted(); };
  r.flow->say("Still here.");
  EXPECT_FALSE(mutedWhileSaying);  // the closed flow does not listen
  r.flow->load();
  r.flow->say("Listening again.");
  EXPECT_TRUE(mutedWhileSaying);
  EXPECT_FALSE(mic->isMuted());
}

// What the microphone completes while the flow speaks is the flow's own voice: dropped.
TEST_F(GivenMicrophone, LinesCompletedWhileTheFlowSpeaksAreDropped) {
  r.flow->load();
  // Listeners run in the order they were added: once this one has the line, the flow's has too.
  std::promise<void> seen;
  mic->onLine([&](const TranscriptLine& l) {
    if (l.text == "while speaking") seen.set_value();
  });
  r.onSpeak = [&](const std::string&) {
    line("while speaking");
    seen.get_future().wait();
  };
  r.flow->say("Hello.");
  line("after");
  awaitUnmatched("after");
  EXPECT_EQ(r.events(), Said{"heard after"});
  EXPECT_EQ(r.unmatched(), Said{"after"});
}

// Regression: lines still queued when the flow was destroyed reached the heard handlers.
TEST_F(GivenMicrophone, LinesQueuedWhenTheFlowIsDestroyedAreNotHeard) {
  std::promise<void> helping, cancelled;
  std::shared_future<void> questionCancelled = cancelled.get_future().share();
  r.flow->listenFor("order pizza", [&](Dialog& d) {
    try {
      d.ask("What size?", {5.0, std::nullopt, std::nullopt});
    } catch (const DialogCancelled&) {
      cancelled.set_value();
    }
  });
  // Holds the line queue until the destruction has failed the question.
  r.flow->always("help", [&](Dialog&) {
    helping.set_value();
    questionCancelled.wait();
  });
  r.flow->load();
  line("order pizza");
  eventually([&] { return r.loop->pendingTimers() == 1; }, "the question waits");
  line("help");
  helping.get_future().wait();
  line("late");  // queued behind "help"
  r.flow.reset();
  EXPECT_EQ(r.events(), (Said{"heard order pizza", "heard help"}));
}

}  // namespace
}  // namespace larkspur::voice
