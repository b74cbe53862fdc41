/*
 * Pins the model catalogues to fixed file counts, byte totals and addresses, so a changed entry
 * fails here. Later tests check the rules around a download: which base addresses are accepted,
 * when a digest matches, how a digest list is read and how a file on disk is hashed. The hashing
 * test checks the piecewise Sha256 class and the file hasher against the one-shot sha256_hex, and
 * anchors that to fixed values.
 */
#include "quillet/speech_catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "model_digests.h"
#include "quillet/sha256.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

TEST(SpeechCatalogueTest, SetsAndTheirSizes) {
  struct Case {
    std::string id;
    std::size_t files;
    std::int64_t bytes;
  };
  // The two tables are paired by index, so a set must keep the same row in both. The id here only
  // labels a failure and is not compared.
  const Case cases[] = {
      {SpeechModels::small().id, 7, 165489086},
      {SpeechModels::speakers().id, 2, 8570000},
      {AccurateModels::parakeet_v2().id, 21, 464413247},
      {AccurateModels::parakeet_v3().id, 21, 335745501},
      {AccurateModels::speakers().id, 23, 21621101},
  };
  const std::vector<std::pair<std::size_t, std::int64_t>> actual{
      {SpeechModels::small().files.size(), SpeechModels::small().total_bytes()},
      {SpeechModels::speakers().files.size(), SpeechModels::speakers().total_bytes()},
      {AccurateModels::parakeet_v2().files.size(), AccurateModels::parakeet_v2().total_bytes()},
      {AccurateModels::parakeet_v3().files.size(), AccurateModels::parakeet_v3().total_bytes()},
      {AccurateModels::speakers().files.size(), AccurateModels::speakers().total_bytes()},
  };
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].first, cases[i].files) << cases[i].id;
    EXPECT_EQ(actual[i].second, cases[i].bytes) << cases[i].id;
  }
  // The total is the sum of two rows above: 464413247 for parakeet_v2 plus 21621101 for speakers
  // gives 486034348. The int64_t start value matters, since std::accumulate keeps its running sum
  // in that type.
  const auto& download = AccurateModels::mac_parakeet_download();
  EXPECT_EQ(std::accumulate(download.begin(), download.end(), std::int64_t{0},
                            [](std::int64_t t, const AccurateModelSet& s) { return t + s.total_bytes(); }),
            486034348);
  EXPECT_EQ(AccurateModels::parakeet_download().front(), AccurateModels::parakeet_v3());
  EXPECT_EQ(SpeechModels::all(), std::vector<ModelSet>{SpeechModels::small()});
  EXPECT_EQ(AccurateModels::speakers().revision_marker, "df2625ac79a7ac6b65ad868fee6d80f320da4232");
  EXPECT_EQ(SpeechModels::small().arch, 4u);
}

TEST(SpeechCatalogueTest, Lookups) {
  for (std::optional<std::string_view> id :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"speakers"},
        std::optional<std::string_view>{"small_streaming"}}) {
    EXPECT_EQ(SpeechModels::model(id), SpeechModels::small());
  }
  // Compares addresses, not contents: variant() must point into the same storage that variants()
  // exposes.
  EXPECT_EQ(ParakeetModels::variant("parakeet_tdt_v3"), &ParakeetModels::variants()[1]);
  EXPECT_TRUE(ParakeetModels::variants()[1].v3_int4);
  EXPECT_EQ(ParakeetModels::variant(std::nullopt), nullptr);
  EXPECT_TRUE(ParakeetModels::is_parakeet("parakeet_tdt_v2"));
  EXPECT_FALSE(ParakeetModels::is_parakeet("parakeet_speakers"));

  EXPECT_EQ(ParakeetVariant::v2().asr_files(),
            (std::vector<std::string>{"parakeet-tdt-0.6b-v2/Preprocessor.mlmodelc/coremldata.bin",
                                      "parakeet-tdt-0.6b-v2/Encoder.mlmodelc/coremldata.bin",
                                      "parakeet-tdt-0.6b-v2/Decoder.mlmodelc/coremldata.bin",
                                      "parakeet-tdt-0.6b-v2/JointDecision.mlmodelc/coremldata.bin",
                                      "parakeet-tdt-0.6b-v2/parakeet_vocab.json"}));
  EXPECT_EQ(ParakeetVariant::v3_int4_variant().asr_files()[3],
            "parakeet-tdt-0.6b-v3/JointDecisionv3.mlmodelc/coremldata.bin");
  EXPECT_EQ(ParakeetModels::speaker_files().back(), "speaker-diarization/.accurate-revision");
  EXPECT_EQ(ParakeetModels::speaker_files().size(), 6u);
}

TEST(SpeechCatalogueTest, DownloadAddresses) {
  // The expected address ends in this file's name, so the test stops if the last entry is another
  // file.
  const ModelFile& tokenizer = SpeechModels::small().files.back();
  ASSERT_EQ(tokenizer.name, "tokenizer.bin");
  const std::string expected =
      "http://localhost:8080/m/larkspur/small-streaming-en/quantized_26_07_30/tokenizer.bin";
  struct Case {
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"http://localhost:8080/m", true},    {"http://localhost:8080/m/", true},
      {"HTTP://LOCALHOST/", true},          {"http://127.0.0.1:9000/", true},
      {"https://models.example.com", true}, {"https://h.example:1/x/", true},
      {"http://[::1]/", false},             {"http://models.example.com/", false},
      {"http://localhost.example.com/", false},
      {"ftp://localhost/", false},          {"file:///models/", false},
      {"https://user@example.com/", false}, {"https://user:pw@example.com/", false},
      {"/models/", false},                  {"localhost:8080", false},
      {"https://exa mple.com/", false},     {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeechModels::url(c.base, SpeechModels::small(), tokenizer).has_value(), c.accepted)
        << c.base;
  }
  EXPECT_EQ(SpeechModels::url("http://localhost:8080/m", SpeechModels::small(), tokenizer)->text(),
            expected);
  // A trailing slash on the base must not put a double slash in the result.
  EXPECT_EQ(SpeechModels::url("http://localhost:8080/m/", SpeechModels::small(), tokenizer)->text(),
            expected);

  const auto& speakers = AccurateModels::speakers();
  const auto license = std::find_if(speakers.files.begin(), speakers.files.end(),
                                    [](const ModelFile& f) { return f.name == "LICENSE"; });
  ASSERT_NE(license, speakers.files.end());
  EXPECT_EQ(speakers.url("https://cdn.example.com/base", *license)->text(),
            "https://cdn.example.com/base/parakeet/coreml-speakers-df2625a/LICENSE");
  EXPECT_FALSE(speakers.url("http://cdn.example.com/", *license));
}

TEST(SpeechCatalogueTest, UnknownDigestsVerifyNothing) {
  const std::string digest(64, 'a');
  EXPECT_TRUE((ModelFile{"f", 1, digest}).matches(digest));
  EXPECT_FALSE((ModelFile{"f", 1, digest}).matches(std::string(64, 'b')));
  // A file with no digest must not pass, neither against an equally empty string nor against the
  // real digest of empty input.
  EXPECT_FALSE((ModelFile{"f", 1, ""}).matches(""));
  EXPECT_FALSE((ModelFile{"f", 1, ""}).matches(sha256_hex("")));

  // Whatever list the build was given, a catalogued digest is empty or a full digest.
  for (const auto* set : {&SpeechModels::small(), &SpeechModels::speakers()}) {
    for (const ModelFile& f : set->files) {
      EXPECT_TRUE(f.sha256.empty() || f.sha256.size() == 64) << f.name;
    }
  }
}

TEST(SpeechCatalogueTest, DigestListInTheFormOfSha256sum) {
  const std::string a(64, 'a');
  const std::string text = a + "  larkspur/diarization-community1/embedding.ort\n" +
                           std::string(64, 'B') + " *./parakeet/x/LICENSE\r\n" +
                           "not a digest  larkspur/x\n" + std::string(63, 'c') + "  short\n" +
                           std::string(64, 'g') + "  not/hex\n" + a + "  \n";
  // Two of the six lines survive. The capital B digest comes out in lower case, and its path loses
  // the asterisk, the leading "./" and the carriage return. The others fail on a non-digest, 63
  // characters, a non-hex "g" and an empty path.
  const auto digests = parse_digest_list(text);
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests.at("larkspur/diarization-community1/embedding.ort"), a);
  EXPECT_EQ(digests.at("parakeet/x/LICENSE"), std::string(64, 'b'));
}

TEST(SpeechCatalogueTest, FileDigestsInPiecesOfOneMebibyte) {
  testing::TempFolder temp;
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;  // as a download feeds it
  for (std::string_view piece : {"", "a", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
  // Sizes around the piece length of 1048576: empty, far below, exact, one byte over, and three
  // pieces with 5 bytes left.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1048576}, std::size_t{1048577},
                           std::size_t{3 * 1048576 + 5}}) {
    std::string bytes(size, '\0');
    // The shifted term changes the pattern every 512 bytes, where i * 131 alone would repeat after
    // 256.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const auto path = temp.path() / ("f" + std::to_string(size));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary) << bytes;
    std::error_code error;
    EXPECT_EQ(SpeechModels::sha256_hex(path, error), sha256_hex(bytes)) << size;
    EXPECT_FALSE(error);
  }
  std::error_code error;
  // "f0" is the empty file left by the loop's first pass.
  EXPECT_EQ(SpeechModels::sha256_hex(temp.path() / "f0", error),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(SpeechModels::sha256_hex(temp.path() / "missing", error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  // On POSIX systems a folder can be opened and then fail at the read, a different failure from
  // the missing file above.
  EXPECT_FALSE(SpeechModels::sha256_hex(temp.path(), error)) << "a folder cannot be read";
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace quillet
