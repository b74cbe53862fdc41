// Each stream decodes in its own context: passes that alternate between streams give
// exactly the lines of the path that rebuilds one shared context, and audio at other rates
// reaches the stream whole however it is cut into calls.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "silero-vad/resample.h"
#include "transcriber/transcriber_test_support.h"

namespace larkspur {
namespace {

using testing::streaming_options;

class StreamDecodingTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_stand_in_vad(); }
};

// Speech (1.0) and silence (0.0) in turns of the given lengths in samples.
std::vector<float> turns(const std::vector<std::pair<size_t, float>>& parts) {
  std::vector<float> audio;
  for (const auto& [count, value] : parts) audio.insert(audio.end(), count, value);
  return audio;
}

// Everything a pass publishes of its lines except the ids, which each transcriber draws at
// random.
std::string describe(const transcript_t* t) {
  std::ostringstream out;
  for (uint64_t i = 0; i < t->line_count; ++i) {
    const transcript_line_t& line = t->lines[i];
    out << "[" << (line.text ? line.text : "(null)") << "|" << line.start_time << "+" << line.duration
        << "|" << int(line.is_complete) << int(line.is_updated) << int(line.is_new)
        << int(line.has_text_changed) << "|" << line.audio_data_count;
    for (uint64_t w = 0; w < line.word_count; ++w) {
      out << " " << line.words[w].text << "@" << line.words[w].start << "-" << line.words[w].end;
    }
    out << "]";
  }
  return out.str();
}

// Feeds two streams in turn, one pass each per round, as the application does with "me"
// and "them", and records every transcript that the passes publish.
std::vector<std::string> alternate(bool shared_context) {
  TranscriberOptions options = streaming_options();
  options.word_timestamps = true;
  options.shared_decoding_state = shared_context;
  Transcriber transcriber(options);
  const int32_t me = transcriber.create_stream();
  const int32_t them = transcriber.create_stream();
  transcriber.start_stream(me);
  transcriber.start_stream(them);
  const std::vector<float> me_audio =
      turns({{30000, 1.0f}, {12000, 0.0f}, {21000, 1.0f}, {9000, 0.0f}, {40000, 1.0f}});
  const std::vector<float> them_audio =
      turns({{5000, 0.0f}, {17000, 1.0f}, {16000, 0.0f}, {50000, 1.0f}, {14000, 0.0f}});
  std::vector<std::string> published;
  transcript_t* t = nullptr;
  constexpr size_t kPiece = 4000;  // a quarter second per pass
  for (size_t at = 0; at < me_audio.size() || at < them_audio.size(); at += kPiece) {
    for (const auto& [id, audio] : {std::pair{me, &me_audio}, std::pair{them, &them_audio}}) {
      if (at < audio->size()) {
        transcriber.add_audio_to_stream(id, audio->data() + at, std::min(kPiece, audio->size() - at), 16000);
      }
      transcriber.transcribe_stream(id, 1, &t);
      published.push_back(describe(t));
    }
  }
  for (const int32_t id : {me, them}) {
    transcriber.stop_stream(id);
    transcriber.transcribe_stream(id, 0, &t);
    published.push_back(describe(t));
  }
  return published;
}

TEST_F(StreamDecodingTest, AlternatingStreamsGiveTheLinesOfTheSharedContext) {
  const std::vector<std::string> own = alternate(false);
  const std::vector<std::string> shared = alternate(true);
  ASSERT_EQ(own.size(), shared.size());
  for (size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], shared[i]) << "pass " << i;
  EXPECT_NE(own.back().find("hello"), std::string::npos) << own.back();
}

// Regression: each call at a rate other than 16 kHz was resampled on its own and cut to a
// whole number of samples, so a stream fed 44.1 kHz audio in 1024-sample calls lost about
// one sample in three calls. The stream's audio must be that of the whole input resampled
// at once.
TEST_F(StreamDecodingTest, AudioAtOtherRatesArrivesWholeInSmallCalls) {
  TranscriberOptions options = streaming_options();
  options.model_source = 3;  // no model: lines carry the segment audio only
  for (const int rate : {44100, 48000, 22050}) {
    Transcriber transcriber(options);
    const int32_t id = transcriber.create_stream();
    transcriber.start_stream(id);
    std::vector<float> input(static_cast<size_t>(rate) * 3);
    for (size_t i = 0; i < input.size(); ++i) {
      input[i] = 0.8f + 0.2f * static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    }
    for (size_t at = 0; at < input.size(); at += 1024) {
      transcriber.add_audio_to_stream(id, input.data() + at, std::min<size_t>(1024, input.size() - at), rate);
    }
    transcriber.stop_stream(id);
    transcript_t* t = nullptr;
    transcriber.transcribe_stream(id, 0, &t);
    const std::vector<float> whole = resample_audio(input, static_cast<float>(rate), 16000.0f);
    ASSERT_EQ(t->line_count, 1u) << rate;
    const std::vector<float> line(t->lines[0].audio_data, t->lines[0].audio_data + t->lines[0].audio_data_count);
    ASSERT_LE(line.size(), whole.size()) << rate;
    // The detector keeps whole hops of the stream's audio.
    EXPECT_GT(line.size(), whole.size() - 512) << rate;
    EXPECT_TRUE(std::equal(line.begin(), line.end(), whole.end() - static_cast<std::ptrdiff_t>(line.size())) ||
                std::equal(line.begin(), line.end(), whole.begin()))
        << rate;
  }
}

}  // namespace
}  // namespace larkspur
