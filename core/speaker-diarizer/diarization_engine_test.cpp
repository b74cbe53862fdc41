// The engine with the synthetic models: loading, the model contracts, the
// per-chunk analyses and their failures.
#include "speaker-diarizer/diarization_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "comma_locale.h"
#include "speaker-diarizer/diarization_test_support.h"
#include "speaker-diarizer/engine_config.h"

namespace zezizirad {
namespace {

using testing::model_path;
using testing::render;

// Both models are given as files by default; a test swaps one by name and keeps the other working.
ModelSources sources(const std::string& seg = "segmentation", const std::string& emb = "embedding") {
  ModelSources s;
  s.segmentation.path = model_path(seg);
  s.embedding.path = model_path(emb);
  return s;
}

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty result means nothing was thrown, so comparing it with a message also fails when the
// call succeeds. Exceptions not derived from std::exception pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A zero or NaN vector gives NaN, and every comparison with NaN is false, so both the EXPECT_GT
// and the EXPECT_LT checks fail on it.
double cosine(const float* a, const float* b, int n) {
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < n; ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

TEST(DiarizationEngine, LoadsTheCompiledInConfiguration) {
  ZezIziradEngine e(sources());
  EXPECT_EQ(e.sample_rate, 16000);
  EXPECT_EQ(e.num_channels, 1);
  // One chunk is 10.0 s at 16000 Hz, which gives 160000 samples.
  EXPECT_EQ(e.chunk_num_samples, 160000);
  EXPECT_TRUE(e.export_includes_powerset_to_multilabel);
  EXPECT_DOUBLE_EQ(e.chunk_step_sec, 1.0);
  EXPECT_DOUBLE_EQ(e.chunk_duration_sec, 10.0);
  EXPECT_DOUBLE_EQ(e.receptive_field_duration, 0.0619375);
  EXPECT_DOUBLE_EQ(e.receptive_field_step, 0.016875);
  EXPECT_TRUE(e.embedding_exclude_overlap);
  EXPECT_EQ(e.num_mel_bins, 80);
  EXPECT_EQ(e.embedding_dim, 256);
  EXPECT_TRUE(e.fbank_first);
  EXPECT_DOUBLE_EQ(e.vbx_params.threshold, 0.6);
  EXPECT_DOUBLE_EQ(e.vbx_params.fa, 0.07);
  EXPECT_DOUBLE_EQ(e.vbx_params.fb, 0.8);
  EXPECT_EQ(e.vbx_params.lda_dimension, 128);
  EXPECT_EQ(e.vbx_params.max_speakers, 1000000000);
  EXPECT_EQ(e.num_frames, 0);  // until the first segmentation run
  // Any filter-bank frame gives a finite embedding: the shortest input is one frame.
  EXPECT_EQ(e.min_num_samples, 400);
}

TEST(DiarizationEngine, DiscoversTheShortestInputGivingAFiniteEmbedding) {
  ZezIziradEngine e(sources("segmentation", "embedding_nan_below"));
  // 1840 samples are 1 + (1840 - 400) / 160 = 10 filter-bank frames, while one sample less gives
  // only 9, so this model needs ten frames.
  EXPECT_EQ(e.min_num_samples, 400 + 9 * 160);
}

TEST(DiarizationEngine, ModelSourcesFromFilesAndMemory) {
  const std::string missing_seg =
      "Speaker diarization needs the segmentation model, which is no longer compiled into the "
      "library. Download the diarization models and pass the directory holding them (see "
      "docs/diarization-models.md).";
  // With neither model given, the segmentation model is reported first. The whole text is
  // compared, so a change of wording must be made here too.
  EXPECT_EQ(error_of([] { ZezIziradEngine e(ModelSources{}); }), missing_seg);
  ModelSources only_seg;
  only_seg.segmentation.path = model_path("segmentation");
  EXPECT_NE(error_of([&] { ZezIziradEngine e(only_seg); }).find("needs the speaker embedding model"),
            std::string::npos);
  // A buffer wins over a path; a file may be mixed with a buffer.
  const std::vector<char> seg_bytes = read_file(model_path("segmentation"));
  ModelSources mixed;
  // The path does not exist, so loading can only succeed from the buffer. The struct holds a raw
  // pointer, and seg_bytes outlives the engine built from it.
  mixed.segmentation = {"/nonexistent/segmentation.ort", seg_bytes.data(), seg_bytes.size()};
  mixed.embedding.path = model_path("embedding");
  EXPECT_NO_THROW(ZezIziradEngine e(mixed));
  ModelSources bad_file = sources();
  bad_file.embedding.path = "/nonexistent/embedding.ort";
  EXPECT_FALSE(error_of([&] { ZezIziradEngine e(bad_file); }).empty());
}

TEST(DiarizationEngine, ShortEmbeddingOutputIsAnErrorNotAnOverread) {
  // The configuration asks for 256 values per embedding, so a model giving 100 is already refused
  // while the engine is constructed.
  EXPECT_NE(error_of([] { ZezIziradEngine e(sources("segmentation", "embedding_short")); })
                .find("embedding model output holds 100 values"),
            std::string::npos);
}

TEST(DiarizationEngine, ExtractChunkAudioPadsWithZeros) {
  std::vector<float> audio(300);
  // Samples run from 1 to 300, so a zero in a result can only be padding, and a value v comes from
  // index v - 1.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
  // Starting at -100, the first 100 outputs lie before the audio and are zero; the other 150 are
  // samples 0 to 149, so the last value is 150.
  std::vector<float> c = ZezIziradEngine::extract_chunk_audio(audio.data(), 300, -100, 250, 1);
  ASSERT_EQ(c.size(), 250u);
  EXPECT_EQ(c[99], 0.0f);
  EXPECT_EQ(c[100], 1.0f);
  EXPECT_EQ(c[249], 150.0f);
  // Only samples 250 to 299 exist, so each channel holds 50 samples and then 50 zeros. Channels
  // follow one another instead of interleaving: index 149 is position 49 of the second channel.
  c = ZezIziradEngine::extract_chunk_audio(audio.data(), 300, 250, 100, 2);
  ASSERT_EQ(c.size(), 200u);
  EXPECT_EQ(c[49], 300.0f);
  EXPECT_EQ(c[50], 0.0f);
  EXPECT_EQ(c[149], 300.0f);  // second channel repeats the mono samples
  // A chunk starting past the end is all padding, not an error.
  c = ZezIziradEngine::extract_chunk_audio(audio.data(), 300, 400, 100, 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), 0.0f), 100);
}

TEST(DiarizationEngine, SegmentationFollowsTheSpeakersBands) {
  ZezIziradEngine e(sources());
  const std::vector<float> audio = render({{0, 2.0, 5.0}, {2, 6.0, 9.0}}, 10.0);
  const std::vector<float> seg = e.run_segmentation_ort_single(audio.data());
  // This agrees with the receptive field: 0.0619375 s is 991 samples and 0.016875 s is 270, so 1 +
  // (160000 - 991) / 270 gives 589 frames.
  ASSERT_EQ(e.num_frames, 589);
  ASSERT_EQ(e.num_local_speakers, 3);
  ASSERT_EQ(seg.size(), 589u * 3);
  // Maps a time to the frame centred near it; 0.031 is about half the receptive field. For 2.5 s,
  // 2.469 / 0.016875 is 146.3, so frame 146. The result is laid out frame by frame with three
  // speaker values each, hence the index frame * 3 + speaker.
  auto frame_at = [](double t) { return static_cast<size_t>((t - 0.031) / 0.016875); };
  EXPECT_EQ(seg[frame_at(2.5) * 3 + 0], 1.0f);
  EXPECT_EQ(seg[frame_at(2.5) * 3 + 2], 0.0f);
  // The turn starting at 2.0 has its first phrase until 3.0 and the next from 3.3, so 3.15 is
  // silent inside the turn.
  EXPECT_EQ(seg[frame_at(3.15) * 3 + 0], 0.0f);  // pause between phrases
  EXPECT_EQ(seg[frame_at(6.5) * 3 + 2], 1.0f);
  EXPECT_EQ(seg[frame_at(6.5) * 3 + 0], 0.0f);
  EXPECT_EQ(seg[frame_at(1.0) * 3 + 0] + seg[frame_at(1.0) * 3 + 1] + seg[frame_at(1.0) * 3 + 2], 0.0f);
}

TEST(DiarizationEngine, SegmentationShapeIsCheckedOnEveryRun) {
  {
    // This model must load without error and fail only when run. The failed run must leave
    // num_frames at 0, so that later calls still see the dimensions as unknown.
    ZezIziradEngine e(sources("segmentation_rank2"));
    const std::vector<float> audio(160000, 0.0f);
    EXPECT_EQ(error_of([&] { e.run_segmentation_ort_single(audio.data()); }), "unexpected ORT output rank");
    EXPECT_EQ(e.num_frames, 0);
  }
  ZezIziradEngine e(sources("segmentation_poison"));
  std::vector<float> audio(160000, 0.0f);
  // Embedding relies on the frame and speaker counts that the first segmentation run stores, so
  // calling it earlier has to fail.
  EXPECT_EQ(error_of([&] { e.run_embedding_ort_single(audio.data(), audio.data()); }),
            "run_embedding_ort_single: call run_segmentation_ort_single first");
  DiarizationProfile profile;
  EXPECT_EQ(error_of([&] { e.cluster_and_decode({}, {}, 1, profile, 1.0, 0.0); }),
            "cluster_and_decode: segmentation dimensions not yet discovered");
  // The silent chunk succeeds and fixes the dimensions; the single nonzero sample set next makes
  // this model answer with a different shape.
  e.run_segmentation_ort_single(audio.data());
  audio[1234] = 1.0f;
  EXPECT_EQ(error_of([&] { e.run_segmentation_ort_single(audio.data()); }),
            "ORT output shape changed across chunks");
  // The rejected run must not overwrite the dimensions of the first one.
  EXPECT_EQ(e.num_frames, 589);
  EXPECT_EQ(e.num_local_speakers, 3);
  e.export_includes_powerset_to_multilabel = false;
  // Sized for one chunk of 589 frames, 3 speakers and 256 values, and used after the dimensions
  // are known, so the flag is what the call rejects.
  const std::vector<float> segmentation(589 * 3, 0.0f), embeddings(3 * 256, 0.0f);
  EXPECT_EQ(error_of([&] { e.cluster_and_decode(segmentation, embeddings, 1, profile, 1.0, 0.0); }),
            "ZezIziradEngine expects export_includes_powerset_to_multilabel=true");
}

TEST(DiarizationEngine, EmbeddingsAreDistinctPerSpeakerAndStableAcrossChunks) {
  ZezIziradEngine e(sources());
  const std::vector<float> a = render({{0, 0.0, 4.0}, {1, 4.0, 8.0}}, 10.0);
  // The speakers appear in the opposite order here, yet each keeps its slot because slots follow
  // the tone's band, not the order of speaking. That is why equal rows of ea and eb can be
  // compared below.
  const std::vector<float> b = render({{1, 0.5, 3.5}, {0, 5.0, 9.5}}, 10.0);
  const std::vector<float> sa = e.run_segmentation_ort_single(a.data());
  const std::vector<float> sb = e.run_segmentation_ort_single(b.data());
  const std::vector<float> ea = e.run_embedding_ort_single(a.data(), sa.data());
  const std::vector<float> eb = e.run_embedding_ort_single(b.data(), sb.data());
  ASSERT_EQ(ea.size(), 3u * 256);
  // A speaker without speech gets a row of NaN instead of zeros; the first and last value of the
  // row are checked.
  EXPECT_TRUE(std::isnan(ea[2 * 256]));  // local speaker 2 never speaks
  EXPECT_TRUE(std::isnan(ea[2 * 256 + 255]));
  EXPECT_GT(cosine(&ea[0], &eb[0], 256), 0.95);
  EXPECT_GT(cosine(&ea[256], &eb[256], 256), 0.95);
  EXPECT_LT(cosine(&ea[0], &ea[256], 256), 0.3);

  const std::vector<float> silence(160000, 0.0f);
  const std::vector<float> quiet = e.run_segmentation_ort_single(silence.data());
  for (float v : e.run_embedding_ort_single(silence.data(), quiet.data())) EXPECT_TRUE(std::isnan(v));
}

TEST(DiarizationEngine, OverlapOnlySpeakerUsesAllItsFrames) {
  ZezIziradEngine e(sources());
  // Speaker 1 speaks only while speaker 0 does: it has no clean frame, yet gets an embedding.
  std::vector<float> a = render({{0, 0.0, 8.0}}, 10.0);
  const std::vector<float> b = render({{1, 2.0, 3.0}}, 10.0);
  // Both renders last 10.0 s, so the buffers have equal length and can be summed index by index.
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  const std::vector<float> seg = e.run_segmentation_ort_single(a.data());
  const std::vector<float> emb = e.run_embedding_ort_single(a.data(), seg.data());
  EXPECT_FALSE(std::isnan(emb[256]));
}

TEST(EngineConfig, TableReaders) {
  const std::string text = R"({"a.b": 2.5e1, "flag": true, "n": -12, "quoted": "x"})";
  EXPECT_DOUBLE_EQ(json_number(text, "a\\.b"), 25.0);
  EXPECT_EQ(error_of([&] { json_number(text, "missing"); }), "json missing \"missing\"");
  EXPECT_EQ(error_of([&] { json_bool(text, "nope"); }), "json missing bool \"nope\"");
  EXPECT_TRUE(json_bool(text, "flag"));
  long long n = 0;
  EXPECT_TRUE(json_int_if_present(text, "n", n));
  EXPECT_EQ(n, -12);
  double unchanged = 7.0;
  // The quoted value does not match the number pattern, so it counts as absent and the output
  // variable keeps its value.
  EXPECT_FALSE(json_number_if_present(text, "quoted", unchanged));
  EXPECT_EQ(unchanged, 7.0);
  // Without an input_names entry, fbank is taken to be the first input.
  EXPECT_TRUE(embedding_ort::embedding_json_inputs_fbank_first(R"({"x": 1})"));
  EXPECT_FALSE(embedding_ort::embedding_json_inputs_fbank_first(R"({"input_names": ["weights", "fbank"]})"));
  EXPECT_TRUE(embedding_ort::embedding_json_inputs_fbank_first(R"({"input_names": ["fbank", "weights"]})"));
}

// The compiled-in configuration texts read the same in a program that runs under a locale
// that writes "0,5" (the speaker settings read as 0 there before).
TEST(EngineConfig, CompiledInTablesReadTheSameUnderADecimalCommaLocale) {
  namespace tables = embedded_community1;
  const std::string rf(tables::receptive_field_json, tables::receptive_field_json_size);
  const std::string pipeline(tables::pipeline_snapshot_json, tables::pipeline_snapshot_json_size);
  const std::string emb(tables::embedding_json, tables::embedding_json_size);
  // The guard stays in scope to the end of the test, so every read below runs under the comma
  // locale.
  quillet::testing::CommaLocale comma;
  // Without an active comma locale the checks below would prove nothing, so the test stops here as
  // failed.
  ASSERT_TRUE(comma.active());
  const struct {
    const std::string& text;
    const char* key;
    double value;
  } cases[] = {{rf, "duration", 0.0619375},
               {rf, "step", 0.016875},
               {pipeline, "segmentation_step", 0.1},
               {pipeline, "clustering\\.threshold", 0.6},
               {pipeline, "clustering\\.Fa", 0.07},
               {pipeline, "clustering\\.Fb", 0.8},
               {emb, "frame_length_ms", 25.0}};
  // Exact equality is intended: the reader must give the same double as the compiler does for the
  // literal.
  for (const auto& c : cases) EXPECT_EQ(json_number(c.text, c.key), c.value) << c.key;
  EXPECT_EQ(json_number(R"({"a": -2.5e-3})", "a"), -0.0025);
  EXPECT_EQ(error_of([] { json_number(R"({"a": 1e999})", "a"); }), "json \"a\" is out of range: 1e999");
  // A lone dot matches the number pattern's characters but holds no digits, so it is found and
  // then refused, not reported as missing.
  EXPECT_EQ(error_of([] { json_number(R"({"a": .})", "a"); }), "json \"a\" is no number: .");
}

}  // namespace
}  // namespace zezizirad
