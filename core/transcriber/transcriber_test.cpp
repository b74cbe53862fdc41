// The transcriber over the synthetic streaming model set and the stand-in voice-activity
// model: 1.0 samples are speech, 0.0 silence; the model's text grows with the audio.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "larkspur-utils/wav_writer.h"
#include "transcriber/transcriber_test_support.h"

namespace larkspur {
namespace {

using testing::constant;
using testing::diarizer_script;
using testing::streaming_options;

class TranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_stand_in_vad();
    // The script is shared state behind a reference. Without this reset, turns and counters such
    // as streams_created would carry over from one test to the next.
    diarizer_script() = testing::DiarizerScript{};
  }
};

// Loading happens in the constructor, so building the object is the whole check. An empty result
// means it loaded, and a search for expected text in it then fails the test.
std::string load_error(const TranscriberOptions& options) {
  try {
    Transcriber transcriber(options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(TranscriberTest, LoadFailuresAreWorded) {
  TranscriberOptions options = streaming_options();
  options.model_path = "/nonexistent/models";
  EXPECT_EQ(load_error(options), "Model directory does not exist at path '/nonexistent/models'");

  // model_path holds a plain pointer, so this string has to outlive the loads that use it. The
  // directory exists but holds no model, which gets past the directory check to the first file
  // reported missing, the tokenizer.
  const std::string empty_dir = ::testing::TempDir() + "transcriber-empty";
  ::mkdir(empty_dir.c_str(), 0755);
  options.model_path = empty_dir.c_str();
  EXPECT_EQ(load_error(options), "Required tokenizer file does not exist at path '" + empty_dir +
                                     "/tokenizer.bin'");

  options = streaming_options();
  options.model_arch = 6;
  EXPECT_EQ(load_error(options), "Invalid model architecture: 6");
  // The architecture is still 6 here, so this message shows that the path is checked before the
  // architecture.
  options.model_path = nullptr;
  EXPECT_EQ(load_error(options), "Model path is null");
  options = streaming_options();
  options.model_source = 4;
  EXPECT_EQ(load_error(options), "Invalid model source: 4");

  options = streaming_options();
  options.identify_speakers = true;
  EXPECT_NE(load_error(options).find("Missing: segmentation.ort."), std::string::npos);
  options.diarization_model_dir = empty_dir;
  EXPECT_NE(load_error(options).find("Diarization model not found: " + empty_dir + "/segmentation.ort"),
            std::string::npos);

  // Batch model: the decoder file must be there.
  options = streaming_options();
  // The directory is still the streaming set, so the files of a batch model are absent, and the
  // encoder is the one reported.
  options.model_arch = 1;
  EXPECT_NE(load_error(options).find("Required encoder model file does not exist"), std::string::npos);
}

TEST_F(TranscriberTest, StreamsAndTheirDetectors) {
  TranscriberOptions options = streaming_options();
  Transcriber transcriber(options);
  EXPECT_EQ(transcriber.create_stream(), 1);
  EXPECT_EQ(transcriber.create_stream(), 2);
  transcriber.free_stream(2);
  transcriber.free_stream(99);  // unknown: nothing
  // The id of the freed stream 2 is not reused, so a stale id does not reach a newer stream.
  EXPECT_EQ(transcriber.create_stream(), 3);

  std::vector<float> audio = constant(44100, 0.0f);
  EXPECT_THROW(transcriber.add_audio_to_stream(1, audio.data(), audio.size(), 44100), std::runtime_error);
  try {
    transcriber.add_audio_to_stream(1, audio.data(), 1, 16000);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Adding new audio for stream with ID 1 but VAD is not active. Did you call start_stream()?");
  }
  EXPECT_THROW(transcriber.start_stream(2), std::runtime_error);
  try {
    transcriber.stop_stream(7);
  } catch (const std::exception& e) {
    // rfind with position 0 tests for a prefix, since the address after 0x can differ between
    // runs. Two streams are counted because 2 was freed, leaving 1 and 3.
    EXPECT_EQ(std::string(e.what()).rfind("Stream with ID 7 not found in 2 streams: ID: 1, Address: 0x", 0), 0u)
        << e.what();
  }
  transcriber.start_stream(1);
  transcriber.add_audio_to_stream(1, audio.data(), audio.size(), 44100);
  transcript_t* t = nullptr;
  transcriber.transcribe_stream(1, 0, &t);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->line_count, 0u);  // 16000 samples of silence
  transcriber.stop_stream(1);
  EXPECT_THROW(transcriber.add_audio_to_stream(1, audio.data(), 10, 16000), std::runtime_error);
}

TEST_F(TranscriberTest, PassesFollowTheIntervalTheForceFlagAndStop) {
  TranscriberOptions options = streaming_options();
  options.word_timestamps = true;
  Transcriber transcriber(options);
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);

  // At 16000 Hz the 0.5 s interval is 8000 samples, so 7999 is one short, and the single sample
  // added next makes the pass run.
  std::vector<float> speech = constant(7999, 1.0f);
  transcript_t* t = nullptr;
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  transcriber.transcribe_stream(id, 0, &t);
  EXPECT_EQ(t->line_count, 0u);  // below the 0.5 s interval: idle
  transcriber.add_audio_to_stream(id, speech.data(), 1, 16000);
  transcriber.transcribe_stream(id, 0, &t);  // 8000 samples: transcribes
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_TRUE(t->lines[0].is_new);
  EXPECT_FALSE(t->lines[0].is_complete);
  const uint64_t line_id = t->lines[0].id;

  transcript_t* again = nullptr;
  // The call hands out the same transcript object and rewrites it in place, so flags have to be
  // read before the next pass on the stream. That is why the checks below can go through t.
  transcriber.transcribe_stream(id, 0, &again);  // nothing new: flags cleared
  EXPECT_EQ(again, t);
  EXPECT_FALSE(t->lines[0].is_updated);
  EXPECT_FALSE(t->lines[0].is_new);

  // A growing segment, forced with a little audio; then silence closes it.
  std::vector<float> more = constant(48000 * 2, 1.0f);  // two seconds at 48 kHz
  transcriber.add_audio_to_stream(id, more.data(), more.size(), 48000);
  transcriber.add_audio_to_stream(id, more.data(), 1, 16000);
  transcriber.transcribe_stream(id, 1, &t);
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_TRUE(t->lines[0].is_updated);
  EXPECT_EQ(t->lines[0].id, line_id);
  ASSERT_NE(t->lines[0].text, nullptr);
  EXPECT_EQ(std::string(t->lines[0].text), "hello world from larkspur");
  EXPECT_GT(t->lines[0].word_count, 0u);
  EXPECT_GT(t->lines[0].audio_data_count, 0u);

  // Stop takes two calls; the second completes the open line even with no audio left.
  transcriber.stop_stream(id);
  transcriber.transcribe_stream(id, 0, &t);
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_TRUE(t->lines[0].is_complete);
  EXPECT_TRUE(t->lines[0].is_updated);
  // is_updated marks the one pass that changed the line, while is_complete stays set afterwards.
  transcriber.transcribe_stream(id, 0, &t);
  EXPECT_TRUE(t->lines[0].is_complete);
  EXPECT_FALSE(t->lines[0].is_updated);

  // Starting again discards the lines.
  transcriber.start_stream(id);
  transcriber.transcribe_stream(id, 0, &t);
  EXPECT_EQ(t->line_count, 0u);
}

TEST_F(TranscriberTest, IncompleteLinesWaitForTheirSegmentWhenAsked) {
  TranscriberOptions options = streaming_options();
  options.decode_incomplete_lines = false;
  Transcriber transcriber(options);
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  std::vector<float> speech = constant(16000, 1.0f);
  std::vector<float> silence = constant(16000, 0.0f);
  transcript_t* t = nullptr;
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  transcriber.transcribe_stream(id, 0, &t);
  ASSERT_EQ(t->line_count, 1u);
  // The segment already has a line, but its text is an empty string, not null; null is what a
  // transcriber without a model gives.
  EXPECT_STREQ(t->lines[0].text, "");
  transcriber.add_audio_to_stream(id, silence.data(), silence.size(), 16000);
  transcriber.transcribe_stream(id, 0, &t);
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_TRUE(t->lines[0].is_complete);
  EXPECT_TRUE(t->lines[0].has_text_changed);
  EXPECT_STRNE(t->lines[0].text, "");
}

// Regression: with incomplete lines held back, stopping a stream whose audio was all
// transcribed already must still decode the line that stopping completes.
TEST_F(TranscriberTest, StopWithNoAudioLeftStillDecodesTheHeldBackLine) {
  TranscriberOptions options = streaming_options();
  options.decode_incomplete_lines = false;
  options.identify_speakers = true;
  options.segmentation_model.path = "segmentation.ort";
  options.embedding_model.path = "embedding.ort";
  // A turn gives its start and end in seconds, then the speaker id. This one runs past the one
  // second of audio fed, so it covers the whole line.
  diarizer_script().turns = {{0.0f, 5.0f, 70, 0}};
  Transcriber transcriber(options);
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  std::vector<float> speech = constant(16000, 1.0f);
  transcript_t* t = nullptr;
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  transcriber.transcribe_stream(id, 0, &t);
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_STREQ(t->lines[0].text, "");
  EXPECT_TRUE(t->lines[0].has_speaker_changed);
  // Moving the turns before the stop makes the last pass update two things at once: the text
  // appears, and the line splits at 0.5 s into two spans.
  diarizer_script().turns = {{0.0f, 0.5f, 70, 0}, {0.5f, 5.0f, 90, 1}};
  transcriber.stop_stream(id);
  transcriber.transcribe_stream(id, 0, &t);
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_TRUE(t->lines[0].is_complete);
  EXPECT_TRUE(t->lines[0].has_text_changed);
  EXPECT_STREQ(t->lines[0].text, "hello world from larkspur");
  EXPECT_TRUE(t->lines[0].has_speaker_changed);
  EXPECT_EQ(t->lines[0].speaker_span_count, 2u);
  transcriber.transcribe_stream(id, 0, &t);
  EXPECT_FALSE(t->lines[0].is_updated);
  EXPECT_STREQ(t->lines[0].text, "hello world from larkspur");
}

TEST_F(TranscriberTest, WithoutAModelLinesHaveNoText) {
  TranscriberOptions options;
  // Source 3 is what the skip_transcription option selects. The default null model_path is
  // accepted with it, although the streaming options are refused without a path.
  options.model_source = 3;
  options.keyterms = {"ignored"};
  Transcriber transcriber(options);
  transcriber.set_keyterms({"stored"});
  EXPECT_TRUE(transcriber.keyterms_from_context("Some Context Words", 5).empty());
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  std::vector<float> speech = constant(16000, 1.0f);
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  transcript_t* t = nullptr;
  transcriber.transcribe_stream(id, 0, &t);
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_EQ(t->lines[0].text, nullptr);
  EXPECT_FALSE(t->lines[0].has_text_changed);
  EXPECT_TRUE(t->lines[0].is_new);
}

// Texts of a stream fed `audio` in two forced passes and then stopped.
std::string solo_text(const std::vector<float>& audio) {
  Transcriber alone(streaming_options());
  const int32_t id = alone.create_stream();
  alone.start_stream(id);
  transcript_t* t = nullptr;
  for (int round = 0; round < 2; ++round) {
    alone.add_audio_to_stream(id, audio.data(), audio.size(), 16000);
    // Forced, because the 6000-sample input is 0.375 s per round, below the 0.5 s interval.
    alone.transcribe_stream(id, 1, &t);
  }
  alone.stop_stream(id);
  alone.transcribe_stream(id, 0, &t);
  // The text is copied into the returned string before alone is destroyed. The marker stands for a
  // line count other than one or a null text.
  return t->line_count == 1 && t->lines[0].text ? t->lines[0].text : "(no line)";
}

// Two streams ("me" and "them") transcribed in turn each get the text their own audio
// gives, although they share one decoding state.
TEST_F(TranscriberTest, InterleavedStreamsEachDecodeTheirOwnAudio) {
  Transcriber transcriber(streaming_options());
  const int32_t me = transcriber.create_stream();
  const int32_t them = transcriber.create_stream();
  transcriber.start_stream(me);
  transcriber.start_stream(them);
  // Over two rounds this feeds 2 s to me and 0.75 s to them, enough for the two texts to differ.
  // Alternating the passes makes the shared decoding state change hands between them.
  std::vector<float> long_speech = constant(16000, 1.0f);
  std::vector<float> short_speech = constant(6000, 1.0f);
  transcript_t* t_me = nullptr;
  transcript_t* t_them = nullptr;
  for (int round = 0; round < 2; ++round) {
    transcriber.add_audio_to_stream(me, long_speech.data(), long_speech.size(), 16000);
    transcriber.add_audio_to_stream(them, short_speech.data(), short_speech.size(), 16000);
    transcriber.transcribe_stream(me, 1, &t_me);
    transcriber.transcribe_stream(them, 1, &t_them);
  }
  transcriber.stop_stream(me);
  transcriber.stop_stream(them);
  transcriber.transcribe_stream(me, 0, &t_me);
  transcriber.transcribe_stream(them, 0, &t_them);
  ASSERT_EQ(t_me->line_count, 1u);
  ASSERT_EQ(t_them->line_count, 1u);
  EXPECT_NE(t_me->lines[0].id, t_them->lines[0].id);
  const std::string me_alone = solo_text(long_speech);
  const std::string them_alone = solo_text(short_speech);
  // Guards the two checks below: with equal texts, a mix-up between the streams would go
  // unnoticed.
  EXPECT_NE(me_alone, them_alone);
  EXPECT_EQ(t_me->lines[0].text, me_alone);
  EXPECT_EQ(t_them->lines[0].text, them_alone);
}

// "me" and "them" fed and transcribed on two threads at once, as the application's
// transcription queues do: each stream still gets the text of its own audio.
TEST_F(TranscriberTest, StreamsOnTwoThreadsAtOnce) {
  Transcriber transcriber(streaming_options());
  const std::vector<float> long_speech = constant(16000, 1.0f);
  const std::vector<float> short_speech = constant(6000, 1.0f);
  // Each thread writes its own element, and the texts are read after both joins, so this array
  // needs no lock.
  std::string texts[2];
  auto run = [&](int which, const std::vector<float>& audio) {
    const int32_t id = transcriber.create_stream();
    transcriber.start_stream(id);
    transcript_t* t = nullptr;
    for (int round = 0; round < 2; ++round) {
      transcriber.add_audio_to_stream(id, audio.data(), audio.size(), 16000);
      transcriber.transcribe_stream(id, 1, &t);
    }
    transcriber.stop_stream(id);
    transcriber.transcribe_stream(id, 0, &t);
    // Copied out before free_stream, so that nothing is read from the transcript once its stream
    // is gone.
    texts[which] = t->line_count == 1 && t->lines[0].text ? t->lines[0].text : "(no line)";
    transcriber.free_stream(id);
  };
  // std::thread copies its arguments by default; std::cref passes the vector by reference, which
  // works because the vector outlives the join.
  std::thread me(run, 0, std::cref(long_speech));
  std::thread them(run, 1, std::cref(short_speech));
  me.join();
  them.join();
  EXPECT_EQ(texts[0], solo_text(long_speech));
  EXPECT_EQ(texts[1], solo_text(short_speech));
}

// A transcriber whose decoding fails for chosen calls.
class FailingTranscriber : public Transcriber {
 public:
  using Transcriber::Transcriber;
  // How many of the coming decode_line calls throw. It is a plain int, so set it and run the
  // passes from one thread.
  int failures_left = 0;

 protected:
  // The throw comes before the base call, so the line is left as it was when the pass reached it.
  // Counting down first uses the failure up, and once the count is 0 calls decode normally.
  void decode_line(TranscriberLine& line, const SegmentCopy& segment, StreamingDecoding& decoding) override {
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("cannot decode this line");
    }
    Transcriber::decode_line(line, segment, decoding);
  }
};

// Regression: a line whose text could not be decoded must not break every later pass of
// its stream.
TEST_F(TranscriberTest, UndecodableLineDoesNotBreakLaterPasses) {
  FailingTranscriber transcriber(streaming_options());
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  std::vector<float> speech = constant(16000, 1.0f);
  transcript_t* t = nullptr;
  transcriber.failures_left = 1;
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  EXPECT_THROW(transcriber.transcribe_stream(id, 0, &t), std::runtime_error);

  EXPECT_NO_THROW(transcriber.transcribe_stream(id, 0, &t));  // idle pass
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  ASSERT_NO_THROW(transcriber.transcribe_stream(id, 0, &t));
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_STRNE(t->lines[0].text, "");
  transcriber.stop_stream(id);
  ASSERT_NO_THROW(transcriber.transcribe_stream(id, 0, &t));
  EXPECT_TRUE(t->lines[0].is_complete);
}

// A copy of the synthetic set (as links) whose decoder is replaced by `decoder`.
std::string model_set_with_decoder(const std::string& decoder, const std::string& name) {
  // The process id keeps runs at the same time apart. Old links are removed before new ones are
  // made, because symlink fails when the name exists.
  const std::string dir = ::testing::TempDir() + name + "-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0755);
  const std::string from = testing::streaming_model_dir();
  for (const char* file : {"streaming_config.json", "tokenizer.bin", "frontend.ort", "encoder.ort",
                           "adapter.ort", "cross_kv.ort"}) {
    const std::string target = dir + "/" + file;
    ::unlink(target.c_str());
    EXPECT_EQ(::symlink((from + "/" + file).c_str(), target.c_str()), 0) << file;
  }
  const std::string target = dir + "/decoder_kv.ort";
  ::unlink(target.c_str());
  EXPECT_EQ(::symlink(decoder.c_str(), target.c_str()), 0);
  return dir;
}

// Regression: a decoder run that fails is an error of the pass, not the silent end of the
// line's text; the stream goes on working afterwards.
TEST_F(TranscriberTest, FailedDecoderStepFailsThePass) {
  const std::string dir = model_set_with_decoder(
      testing::streaming_model_dir() + "/faulty/decoder_fails_late.ort", "transcriber-failing-decoder");
  TranscriberOptions options = streaming_options();
  options.model_path = dir.c_str();
  Transcriber transcriber(options);
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  std::vector<float> speech = constant(16000, 1.0f);  // enough frames for the fourth position
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  transcript_t* t = nullptr;
  try {
    transcriber.transcribe_stream(id, 0, &t);
    // Records a failure if nothing was thrown; without it, a pass that swallowed the error would
    // count as a success.
    ADD_FAILURE() << "the pass reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("decode_step failed: ", 0), 0u) << e.what();
  }
  // This decoder would fail again if run on the line, so a pass that does not throw shows that the
  // line is not decoded again without new audio.
  ASSERT_NO_THROW(transcriber.transcribe_stream(id, 0, &t));  // idle pass

  // Stopping decodes the closed segment once more (failing again); the pass after that
  // completes and publishes the line with the empty text.
  transcriber.stop_stream(id);
  EXPECT_THROW(transcriber.transcribe_stream(id, 0, &t), std::runtime_error);
  ASSERT_NO_THROW(transcriber.transcribe_stream(id, 0, &t));
  ASSERT_EQ(t->line_count, 1u);
  EXPECT_STREQ(t->lines[0].text, "");
  EXPECT_TRUE(t->lines[0].is_complete);
}

// Regression: word timings keep the last word of a decode that ends without the end token,
// both when the step cap cuts the greedy decode short and on the speculative path.
TEST_F(TranscriberTest, WordTimingsKeepTheLastWord) {
  struct Case {
    const char* name;
    // Limits how many tokens a decode may produce for the length of its audio. At 3.0 a second,
    // one second of speech stops after three words, "hello world from", before "larkspur".
    float max_tokens_per_second;
    int forced_passes;  // the second pass over the same segment decodes speculatively
    const char* text;
    const char* last_word;
  };
  const Case cases[] = {
      {"greedy cut short by the cap", 3.0f, 1, "hello world from", "from"},
      {"speculative", 6.5f, 2, "hello world from larkspur", "larkspur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriberOptions options = streaming_options();
    options.word_timestamps = true;
    options.max_tokens_per_second = c.max_tokens_per_second;
    Transcriber transcriber(options);
    const int32_t id = transcriber.create_stream();
    transcriber.start_stream(id);
    std::vector<float> speech = constant(16000, 1.0f);
    transcript_t* t = nullptr;
    for (int pass = 0; pass < c.forced_passes; ++pass) {
      transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
      transcriber.transcribe_stream(id, 1, &t);
    }
    ASSERT_EQ(t->line_count, 1u);
    ASSERT_NE(t->lines[0].text, nullptr);
    EXPECT_STREQ(t->lines[0].text, c.text);
    // Fatal on zero, because word_count - 1 is used as an index below and would wrap.
    ASSERT_GT(t->lines[0].word_count, 0u);
    const transcript_word_t& last = t->lines[0].words[t->lines[0].word_count - 1];
    EXPECT_STREQ(last.text, c.last_word);
    EXPECT_GT(last.end, last.start);
  }
}

// Regression: when a pass fails on one segment, the segments after it that closed in the
// same pass still get their lines later, and the segments after those are not left out.
TEST_F(TranscriberTest, SegmentsAfterAFailedLineStillGetTheirLines) {
  FailingTranscriber transcriber(streaming_options());
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  const std::vector<float> speech = constant(16000, 1.0f);
  const std::vector<float> silence = constant(16000, 0.0f);
  // Both segments are closed by their silence before the first pass, so that one pass has two
  // finished segments to handle and fails on the first.
  for (int segment = 0; segment < 2; ++segment) {
    transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
    transcriber.add_audio_to_stream(id, silence.data(), silence.size(), 16000);
  }
  transcript_t* t = nullptr;
  transcriber.failures_left = 1;
  EXPECT_THROW(transcriber.transcribe_stream(id, 1, &t), std::runtime_error);

  // Opens a third segment, with no silence after it. The next pass has to publish the second
  // segment, which the throw kept from being handled, as well as this one.
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  ASSERT_NO_THROW(transcriber.transcribe_stream(id, 1, &t));
  ASSERT_EQ(t->line_count, 3u);
  // Its segment was already closed, so later audio does not extend it, and the text stays empty
  // even though decoding works again.
  EXPECT_STREQ(t->lines[0].text, "");  // the line that failed
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(t->lines[i].is_new) << i;
    EXPECT_STREQ(t->lines[i].text, "hello world from larkspur") << i;
  }
  EXPECT_TRUE(t->lines[1].is_complete);
  EXPECT_GT(t->lines[2].start_time, t->lines[1].start_time);
}

TEST_F(TranscriberTest, SpeakersComeFromTheDiarizer) {
  TranscriberOptions options = streaming_options();
  options.identify_speakers = true;
  // Set to false on purpose: identify_speakers switches it back on, as get_options shows below.
  options.word_timestamps = false;
  options.segmentation_model.path = "segmentation.ort";
  options.embedding_model.path = "embedding.ort";
  options.diarization_analyze_cadence = 2.0f;
  diarizer_script().turns = {{0.0f, 0.5f, 70, 0}, {0.5f, 5.0f, 90, 1}};
  Transcriber transcriber(options);
  EXPECT_TRUE(transcriber.get_options().word_timestamps);
  EXPECT_DOUBLE_EQ(diarizer_script().last_options.analyze_cadence, 2.0);
  EXPECT_EQ(diarizer_script().last_options.segmentation.path, "segmentation.ort");

  const int32_t id = transcriber.create_stream();
  EXPECT_EQ(diarizer_script().streams_created, 1);
  transcriber.start_stream(id);
  std::vector<float> speech = constant(16000, 1.0f);
  transcript_t* t = nullptr;
  transcriber.add_audio_to_stream(id, speech.data(), speech.size(), 16000);
  transcriber.transcribe_stream(id, 0, &t);
  EXPECT_EQ(diarizer_script().samples_added, 16000u);
  ASSERT_EQ(t->line_count, 1u);
  // The line covers the first second, so turns that meet at 0.5 s cut it into two spans. The third
  // field of a turn comes back as speaker_id, 90 for the second.
  ASSERT_EQ(t->lines[0].speaker_span_count, 2u);
  EXPECT_TRUE(t->lines[0].has_speaker_changed);
  EXPECT_EQ(t->lines[0].speaker_spans[1].speaker_id, 90u);

  // An idle pass picks up moved turns.
  diarizer_script().turns = {{0.0f, 5.0f, 70, 0}};
  transcriber.transcribe_stream(id, 0, &t);
  // Spans are refreshed even though no audio arrived: the two become one, and the change is
  // flagged.
  ASSERT_EQ(t->lines[0].speaker_span_count, 1u);
  EXPECT_TRUE(t->lines[0].has_speaker_changed);

  // These 800 samples are 0.05 s, too little for an unforced pass. They still reach the diarizer
  // by the end of stop_stream, giving 16000 + 800 = 16800, with no transcribe call between.
  std::vector<float> tail = constant(800, 1.0f);
  transcriber.add_audio_to_stream(id, tail.data(), tail.size(), 16000);
  transcriber.stop_stream(id);
  EXPECT_EQ(diarizer_script().finished, 1);
  EXPECT_EQ(diarizer_script().samples_added, 16800u);
}

TEST_F(TranscriberTest, WavDumpIsRewrittenAsInputGrows) {
  const std::string dir = ::testing::TempDir() + "transcriber-wav-" + std::to_string(::getpid());
  TranscriberOptions options = streaming_options();
  // The test does not create this directory, so the transcriber has to.
  options.save_input_wav_path = dir;
  Transcriber transcriber(options);
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  const std::string path = dir + "/input_" + std::to_string(id) + ".wav";
  auto size = [&] {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1L;
  };
  std::vector<float> chunk = constant(10000, 0.0f);
  // The file is 44 header bytes plus 2 per sample, rewritten when the input passes another whole
  // second. The totals are 10000 (under 16000, no file), 20000 (past 16000), 30000 (under 32000,
  // so the size stays), 40000 (past 32000) and 50000 (past 48000).
  const long expected[] = {-1, 44 + 2 * 20000, 44 + 2 * 20000, 44 + 2 * 40000, 44 + 2 * 50000};
  for (long want : expected) {
    transcriber.add_audio_to_stream(id, chunk.data(), chunk.size(), 16000);
    EXPECT_EQ(size(), want);
  }
  std::vector<float> last = constant(100, 0.0f);
  transcriber.add_audio_to_stream(id, last.data(), last.size(), 16000);
  // The total of 50100 does not reach the next mark at 64000, so it is the stop that writes the
  // last 100 samples.
  transcriber.stop_stream(id);
  EXPECT_EQ(size(), 44 + 2 * 50100);
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

// What the dump's file holds: a WAV whose header agrees with the file, at `rate`; empty
// when it is not one.
std::vector<int16_t> wav_samples(const std::string& path, uint32_t rate) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  std::vector<uint8_t> b;
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) b.insert(b.end(), buf, buf + n);
  std::fclose(file);
  // Reads four bytes, low byte first. The top byte is made unsigned before the shift, as 24 places
  // could push it into the sign bit of an int.
  auto u32 = [&](size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  };
  auto tag = [&](size_t at, const char* want) { return std::string(b.begin() + at, b.begin() + at + 4) == want; };
  // The size test comes first and ends the condition early, so the reads after it stay within the
  // 44-byte header. Two 16-bit fields are compared as one 32-bit value: at 20, format 1 (PCM) and
  // one channel; at 32, 2 bytes per frame and 16 bits per sample. The stored sizes must be the
  // file length less 8 and less 44.
  if (b.size() < 44 || !tag(0, "RIFF") || u32(4) != b.size() - 8 || !tag(8, "WAVE") || !tag(12, "fmt ") ||
      u32(16) != 16 || u32(20) != (1u | (1u << 16)) || u32(24) != rate || u32(28) != rate * 2 ||
      u32(32) != (2u | (16u << 16)) || !tag(36, "data") || u32(40) != b.size() - 44) {
    ADD_FAILURE() << path << " is not a complete 16-bit mono WAV at " << rate << " Hz";
    return {};
  }
  std::vector<int16_t> samples((b.size() - 44) / 2);
  // Joins low and high byte; the cast to int16_t restores the sign, so bytes 0xFF 0xFF give -1.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
  return samples;
}

TEST_F(TranscriberTest, WavDumpHoldsEverySampleAfterARunAndAfterAStopMidway) {
  const std::string dir = ::testing::TempDir() + "transcriber-wav-all-" + std::to_string(::getpid());
  TranscriberOptions options = streaming_options();
  options.save_input_wav_path = dir;
  Transcriber transcriber(options);
  const int32_t id = transcriber.create_stream();
  const std::string path = dir + "/input_" + std::to_string(id) + ".wav";
  // Every sample differs from its neighbours, so a lost, repeated or misplaced one shows.
  std::vector<float> input(52345);
  // A ramp from -1000 to 1000 over 2001 samples, repeated. Dividing by 1024 keeps it inside -1 to
  // 1, about 0.977 at the ends. The index is made an int before the subtraction, as size_t would
  // wrap below zero.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1024.0f;
  auto expected = [&](size_t count) {
    std::vector<int16_t> want(count);
    for (size_t i = 0; i < count; ++i) want[i] = float_to_pcm16(input[i]);
    return want;
  };
  // Pieces that cross the one-second marks at odd places; the first stop falls midway.
  const size_t pieces[] = {7000, 16000, 1, 2999, 9000, 17345};
  const size_t stop_after = 3;
  size_t fed = 0;
  transcriber.start_stream(id);
  for (size_t p = 0; p < std::size(pieces); ++p) {
    transcriber.add_audio_to_stream(id, input.data() + fed, pieces[p], 16000);
    fed += pieces[p];
    if (p + 1 == stop_after) {
      transcriber.stop_stream(id);
      EXPECT_EQ(wav_samples(path, 16000), expected(fed)) << "after the stop midway";
      // The same stream starts again, and its file has to keep the first 23001 samples and go on
      // after them: the last check expects the 52345 samples of both runs.
      transcriber.start_stream(id);
    }
  }
  ASSERT_EQ(fed, input.size());
  transcriber.stop_stream(id);
  EXPECT_EQ(wav_samples(path, 16000), expected(fed)) << "after the run";
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace larkspur
