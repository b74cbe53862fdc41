// The microphone transcriber on a scripted microphone and the scripted core: loading,
// listeners, conversion, muting, readers, and listeners that tear the object down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "larkspur/voice/mic_transcriber.h"
#include "testing/fake_core.h"
#include "testing/fake_system_audio.h"

namespace larkspur::voice {
namespace {

using quillet::platform::AudioFormat;
using quillet::platform::Executor;
using quillet::platform::InputHandler;
using quillet::platform::MicrophoneBackend;
using quillet::platform::Status;
using quillet::platform::testing::FakeSystemAudio;
using testing::FakeCore;
using testing::FakeLine;

// The scripted system-audio backend serving as a microphone.
class FakeMicrophone final : public MicrophoneBackend {
 public:
  // The script is shared, so a test can go on feeding audio and reading counts after the
  // transcriber has taken the microphone.
  explicit FakeMicrophone(std::shared_ptr<FakeSystemAudio::Script> script) : inner_(std::move(script)) {}
  Status open(AudioFormat* format) override { return inner_.open(format); }
  Status startIO(Executor& queue, InputHandler onInput) override { return inner_.startIO(queue, std::move(onInput)); }
  void close() override { inner_.close(); }

 private:
  FakeSystemAudio inner_;
};

// Polls every 2 ms for at most 10 seconds, for results that need not be there when the causing
// call returns. The condition is tested before the deadline, so one that already holds returns at
// once.
template <typename F>
bool eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class MicTest : public ::testing::Test {
 protected:
  // The factory copies the script pointer, so every microphone it builds runs on the same script,
  // and counts and queued results carry over from one recording to the next.
  std::shared_ptr<MicTranscriber> make(double rate = 16000) {
    auto mic = MicTranscriber::create(rate, 1, 1024);
    mic->microphone([s = script] { return std::make_unique<FakeMicrophone>(s); }).core(core.api());
    return mic;
  }
  // The test holds this one itself and hands it over with use(); make() alone leaves the object
  // without a model.
  std::shared_ptr<Transcriber> transcriber() {
    return Transcriber::create("/m", ModelArch::tinyStreaming, std::nullopt, std::nullopt, core.api());
  }
  FakeCore core;
  std::shared_ptr<FakeSystemAudio::Script> script = [] {
    auto s = std::make_shared<FakeSystemAudio::Script>();
    s->format = AudioFormat{16000, 1, true};  // at the target format unless a test says otherwise
    return s;
  }();
};

TEST_F(MicTest, WithoutAModel) {
  auto mic = make();
  const std::pair<std::function<void()>, std::string> calls[] = {
      {[&] { mic->start(); }, "No model loaded. Call load() before start()."},
      {[&] { mic->setKeyterms({"a"}); }, "No model loaded. Call load() before setKeyterms()."},
      {[&] { mic->setContext("a", 1); }, "No model loaded. Call load() before setContext()."},
  };
  for (const auto& [call, message] : calls) {
    try {
      call();
      // Records the failure without leaving the test, so the remaining calls are still tried.
      ADD_FAILURE() << message;
    } catch (const LarkspurError& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.errorCode(), -1);
    }
  }
  // Unlike the calls above, stop() needs no model and simply does nothing.
  EXPECT_NO_THROW(mic->stop());
  EXPECT_THROW(MicTranscriber::create(16000, 0, 1024), LarkspurError);
  // Both values are too large for 32 bits of their kind: 2^32 would be cut to 0 channels, and 4e9
  // is above 2147483647, the largest int32_t.
  EXPECT_THROW(MicTranscriber::create(16000, int64_t(1) << 32, 1024), LarkspurError);
  EXPECT_THROW(MicTranscriber::create(4e9, 1, 1024), LarkspurError);
}

TEST_F(MicTest, PendingListenersMoveToTheStreamInOrder) {
  auto mic = make();
  std::vector<std::string> order;
  mic->addListener([&](const TranscriptEvent& e) {
    // One pass can raise several events for a line; the filter leaves a single "first" entry in
    // the order.
    if (e.kind() == TranscriptEventKind::lineStarted) order.push_back("first");
  });
  mic->onLine([&](const TranscriptLine& l) { order.push_back("line " + l.text); });
  mic->removeListener([](const TranscriptEvent&) {});  // no stream yet: pending listeners stay
  const auto own = transcriber();
  // load() takes up the transcriber given with use() instead of making another, which is why the
  // load count stays at 1.
  mic->use(own).load();
  EXPECT_EQ(core.loads, 1);  // only the transcriber made here
  // Passes are queued on the core before the update that is to return them.
  core.passes.push_back({FakeLine{"hi", 1, 1, 1, 1, 1, 0}});
  mic->stream()->updateTranscription(0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "line hi"}));
  mic->close();
  EXPECT_TRUE(core.freedTranscribers.empty());  // given with use(): let go, never freed

  // The options builder appends.
  auto loading = make();
  // No use() here, so load() makes a transcriber from the folder. The second options() call must
  // add to the first, giving a and then b.
  loading->modelsFrom("/models/here").options({{"a", "1"}}).options({{"b", "2"}});
  loading->load();
  EXPECT_EQ(core.loadPath, "/models/here");
  EXPECT_EQ(core.loadOptions, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  loading->close();
  EXPECT_FALSE(core.freedTranscribers.empty());  // its own transcriber is freed
}

TEST_F(MicTest, ConvertsTheFirstChannelAndKeepsEverySampleUntilStop) {
  // The device differs from the target in both rate and channels, so the audio has to go through
  // conversion.
  script->format = AudioFormat{48000, 2, true};
  auto mic = make(16000);
  mic->use(transcriber());
  mic->start();
  mic->start();  // already listening: nothing happens
  EXPECT_EQ(script->starts, 1);
  // 1024 stereo frames, interleaved: even positions hold the first channel, odd positions the
  // second.
  std::vector<float> block(2 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 == 0 ? 0.25f : 7.0f;  // right channel never fed
  // Delivery reports true while the recording is open; the same call after stop() must report
  // false.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(FakeSystemAudio::deliver(*script, block));
  mic->stop();
  EXPECT_FALSE(mic->isListening());
  // 30 blocks of 1024 frames are 30720 frames, and 48000 to 16000 divides that by 3, giving 10240
  // samples. Feeding both channels would double it. The count is read straight after stop(), so
  // stop() has to finish the queued audio before it returns. The margin of 2 allows for rounding
  // in the converter.
  EXPECT_NEAR(double(core.samplesAdded), 30 * 1024 / 3.0, 2);  // all of it, with the converter's tail
  for (int32_t rate : core.addAudioRates) EXPECT_EQ(rate, 16000);
  // The last pass is forced, so the closing audio is transcribed too.
  EXPECT_EQ(core.passFlags.back(), TranscribeStreamFlags::flagForceUpdate);
  EXPECT_FALSE(FakeSystemAudio::deliver(*script, block));  // the recording was closed

  // Started again: the same stream, a new recording.
  const size_t streams = core.createdStreams.size();
  // The device is opened a second time while the number of streams stays as it was.
  mic->start();
  EXPECT_EQ(script->opens, 2);
  EXPECT_EQ(core.createdStreams.size(), streams);
  mic->stop();
  // A repeated stop() must be harmless.
  mic->stop();
}

TEST_F(MicTest, MutedAudioNeverReachesTheStream) {
  auto mic = make(16000);
  mic->use(transcriber());
  mic->start();
  // 1600 samples are 0.1 seconds at 16000 Hz.
  const std::vector<float> block(1600, 0.1f);
  FakeSystemAudio::deliver(*script, block);
  // Waits until the block has been fed before muting; otherwise it might still be queued and be
  // counted as muted.
  ASSERT_TRUE(eventually([&] { return mic->samplesFed() == 1600; }));
  mic->mute(true);
  EXPECT_TRUE(mic->isMuted());
  for (int i = 0; i < 20; ++i) FakeSystemAudio::deliver(*script, block);
  // Muted samples are still taken from the device and counted apart: 20 blocks make 32000.
  ASSERT_TRUE(eventually([&] { return mic->samplesMuted() == 20 * 1600; }));
  EXPECT_EQ(mic->samplesFed(), 1600u);
  // Stream time moves only with fed audio, so two seconds of muted sound leave it at 0.1.
  EXPECT_DOUBLE_EQ(mic->stream()->streamTime(), 0.1);
  mic->mute(false);
  FakeSystemAudio::deliver(*script, block);
  mic->stop();
  // One block from before muting and one from after: 1600 + 1600.
  EXPECT_EQ(core.samplesAdded, 3200u);
}

TEST_F(MicTest, ARefusedRecordingIsAPermissionError) {
  // Opening succeeds here and starting is refused, so the error comes from the second step.
  script->startResults.push_back(Status::permissionDenied("refused"));
  auto mic = make();
  mic->use(transcriber());
  try {
    mic->start();
    FAIL();
  } catch (const LarkspurError& e) {
    // The message is the transcriber's own; the backend's "refused" does not show through.
    EXPECT_EQ(e.message(), "Microphone permission denied");
    EXPECT_EQ(e.errorCode(), -1);
  }
  EXPECT_FALSE(mic->isListening());
  // Now the open step fails instead. Each scripted result serves one attempt, so the start after
  // this one succeeds.
  script->openResults.push_back(Status::failed("No audio input device found."));
  EXPECT_THROW(mic->start(), LarkspurError);
  mic->start();  // the stream stayed started; a later start goes on
  EXPECT_TRUE(mic->isListening());
}

TEST_F(MicTest, ReadersGetEveryCompletedLineAndEndWhenTheirListenerGoes) {
  auto mic = make();
  const auto own = transcriber();
  mic->use(own);
  // Readers taken before load() must be carried over to the stream just like pending listeners.
  auto first = mic->transcript();
  auto second = mic->transcript();
  mic->load();
  core.passes.push_back({FakeLine{"one", 1, 1, 1, 1, 1, 0}});
  mic->stream()->updateTranscription(0);
  // An absent line turns into an empty one, so a miss shows up as a failed comparison instead of
  // an exception.
  EXPECT_EQ(first.next().value_or(TranscriptLine{}).text, "one");
  EXPECT_EQ(second.next().value_or(TranscriptLine{}).text, "one");

  // Preset to a value, so that finding it empty later proves next() returned the end of the lines.
  std::optional<TranscriptLine> ended = TranscriptLine{};
  // The queue is empty now, so next() has to wait. Whether the removal comes before or after the
  // wait begins, it must return; if it did not, join() would hang.
  std::thread waiter([&] { ended = first.next(); });
  mic->removeAllListeners();  // discards the readers' listeners: they end instead of waiting forever
  waiter.join();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(second.next());

  auto failing = mic->transcript();
  mic->start();
  // Set after start(), so the failure falls on the pass that stop() makes.
  core.passResults = {-1};
  mic->stop();  // the final pass fails: an error event ends the reader with that error
  EXPECT_THROW(failing.next(), LarkspurError);
  // The error is thrown once; after that the reader is simply at its end.
  EXPECT_FALSE(failing.next());
  auto closing = mic->transcript();
  mic->close();
  EXPECT_FALSE(closing.next());
}

TEST_F(MicTest, ListenersThatStopCloseOrDropTheObject) {
  // Set when the stream lets go of the listener: the object's teardown has reached the core.
  struct Released {
    explicit Released(std::atomic<bool>* f) : flag(f) {}
    ~Released() { *flag = true; }
    // A copy would set the flag when it was destroyed, long before the listener went, so copying
    // is ruled out.
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    std::atomic<bool>* flag;
  };
  // One transcriber serves all three rounds, since an object given with use() leaves it loaded
  // when it closes.
  const auto own = transcriber();
  for (const char* action : {"stop", "close", "drop"}) {
    std::atomic<bool> released{false};
    auto mic = make();
    mic->use(own);
    std::weak_ptr<MicTranscriber> weak = mic;
    // The extra level of pointer lets every copy of the listener, and the test itself, share one
    // reference that a single reset() clears. Until then the object and its listener keep each
    // other alive.
    auto holder = std::make_shared<std::shared_ptr<MicTranscriber>>(mic);
    auto sentinel = std::make_shared<Released>(&released);
    mic->addListener([holder, sentinel, action = std::string(action)](const TranscriptEvent&) {
      // Events that arrive after the reference was dropped must not touch the object.
      if (!*holder) return;
      if (action == "stop") (*holder)->stop();
      if (action == "close") (*holder)->close();
      // Drops the last reference from inside the object's own listener. In the "drop" round this
      // is all that happens; in the others it follows stop() or close().
      holder->reset();
    });
    // Leaves the sentinel to the listener alone, so the flag is set when the listener is
    // destroyed.
    sentinel.reset();
    mic->start();
    mic.reset();  // the listener holds the last reference
    core.passes.push_back({FakeLine{"x", 1, 1, 1, 1, 1, 0}});
    // One second of audio, so that the pass is started by the recording and the listener runs
    // without a direct call from the test.
    FakeSystemAudio::deliver(*script, std::vector<float>(16000, 0.1f));
    // The weak pointer expires as soon as the last reference goes, while teardown may still be
    // running. Waiting for the flag as well keeps the local atomic alive until the listener has
    // written to it.
    EXPECT_TRUE(eventually([&] { return weak.expired() && released; })) << action;
  }
}

}  // namespace
}  // namespace larkspur::voice
