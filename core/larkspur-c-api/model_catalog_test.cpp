/*
 * Pins the model catalogue from both sides: first the C++ lookups that choose file groups,
 * metadata and messages, then the C entry points that turn those groups into JSON. The expected
 * file names, sizes and counts are literal, so a change to the catalogue's data has to be matched
 * here. The entry point cases also fix the numeric result codes, and each returned manifest is
 * released with larkspur_free_buffer before the pointer is reused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-c-api/model_catalog.h"

namespace larkspur {
namespace {

// Keeps the group's order, so comparisons with a literal list check order as well as content.
std::vector<std::string> names(const ModelDependencyGroup& group) {
  std::vector<std::string> out;
  for (const ModelFileDependency& f : group.files) out.push_back(f.name);
  return out;
}

TEST(ModelCatalog, FindsLanguagesByCodeOrName) {
  for (const char* text : {"EN", "en", "English", "english"}) {
    ASSERT_NE(find_stt_language(text), nullptr) << text;
    EXPECT_EQ(find_stt_language(text)->code, "en");
  }
  // The lookup itself does not trim, so a leading space is enough to miss.
  EXPECT_EQ(find_stt_language(" en"), nullptr);
  EXPECT_EQ(find_stt_language("klingon"), nullptr);
  const std::vector<SttCatalogLanguage> listing = stt_catalog_listing();
  ASSERT_EQ(listing.size(), 10u);
  // Position 3 is addressed directly, so the order of languages in the listing matters, as does
  // the default model coming first.
  EXPECT_EQ(listing[3].models[0].arch, 5);
  EXPECT_TRUE(listing[3].models[0].is_default);
  EXPECT_FALSE(listing[3].models[1].is_default);
}

TEST(ModelCatalog, SpeechFileSets) {
  auto english = stt_model_dependencies("en", std::nullopt, false, false);
  ASSERT_TRUE(english);
  ASSERT_EQ(english->size(), 1u);
  // With no architecture given, English resolves to the medium streaming model.
  EXPECT_EQ((*english)[0].base_url, model_download_base() + "/medium-streaming-en/quantized_26_08_21");
  EXPECT_EQ(names((*english)[0]).size(), 8u);

  auto timed = stt_model_dependencies("en", std::nullopt, false, true);
  // Timing adds one file at the end of the usual eight, giving nine.
  EXPECT_EQ(names((*timed)[0]).back(), "decoder_kv_with_attention.ort");
  EXPECT_EQ(names((*timed)[0]).size(), 9u);

  // Architecture 1 has a shorter file set and its own timing decoder,
  // "decoder_with_attention.ort", without the "kv" of the streaming one.
  auto base = stt_model_dependencies("en", 1, false, true);
  EXPECT_EQ(names((*base)[0]), (std::vector<std::string>{"encoder_model.ort", "decoder_model_merged.ort",
                                                         "tokenizer.bin", "decoder_with_attention.ort"}));

  // Both extras are requested, yet the result is still the plain set: an extra the language lacks
  // is dropped without failing the call.
  auto spanish = stt_model_dependencies("es", std::nullopt, true, true);
  ASSERT_EQ(spanish->size(), 1u);  // no spelling group, no timing file
  EXPECT_EQ(names((*spanish)[0]).size(), 8u);
  // Spelling files come as a second group with their own files instead of joining the speech
  // model's group.
  auto spelled = stt_model_dependencies("English", 2, true, false);
  ASSERT_EQ(spelled->size(), 2u);
  EXPECT_EQ(names((*spelled)[1]), (std::vector<std::string>{"spelling_cnn.ort", "spelling_cnn_meta.json"}));

  // Two different misses give the same empty result: German exists but lacks architecture 5, and
  // "xx" is no known language. The message function tells them apart.
  EXPECT_FALSE(stt_model_dependencies("German", 5, false, false));
  EXPECT_FALSE(stt_model_dependencies("xx", std::nullopt, false, false));
}

TEST(ModelCatalog, MissingDependencyMessages) {
  EXPECT_EQ(stt_missing_dependencies_message("German", 5),
            "language \"German\" has no model_arch 5 (MEDIUM_STREAMING); supported architectures: "
            "4 (SMALL_STREAMING), 2 (TINY_STREAMING)");
  // The semicolon directly after 7 shows that a number without a known label is printed bare, with
  // no bracketed name.
  EXPECT_EQ(stt_missing_dependencies_message("de", 7).find("model_arch 7;") != std::string::npos, true);
  EXPECT_EQ(model_arch_label(-1), "-1");
  EXPECT_EQ(stt_missing_dependencies_message("xx", 2), "unknown language \"xx\"");
  // An empty message means there is nothing missing to report, both for the default architecture
  // and for an explicit 0.
  EXPECT_EQ(stt_missing_dependencies_message("en", std::nullopt), "");
  EXPECT_EQ(stt_missing_dependencies_message("en", 0), "");
}

TEST(ModelCatalog, KnownAndUnknownFileMetadata) {
  const std::string base = model_download_base();
  const ModelFileMetadata tokenizer =
      find_model_file_metadata(base + "/tiny-ko/quantized/tiny-ko/tokenizer.bin");
  EXPECT_EQ(tokenizer.size, 249974);
  EXPECT_EQ(tokenizer.checksum, "B7s10Q==");
  EXPECT_EQ(tokenizer.checksum_type, "crc32c");
  // A file without recorded metadata reports size -1, which the manifest writes as null.
  EXPECT_EQ(find_model_file_metadata(base + "/base-es/quantized/base-es/tokenizer.bin").size, -1);
  EXPECT_EQ(find_model_file_metadata(base + "/diarization-community1/segmentation.ort").checksum, "hcqhEA==");
  // This address is one character short of the known one above, so it proves that a prefix does
  // not match.
  const ModelFileMetadata unknown = find_model_file_metadata(base + "/diarization-community1/segmentation.or");
  EXPECT_EQ(unknown.size, -1);
  EXPECT_TRUE(unknown.checksum.empty());
}

TEST(ModelCatalog, EmbeddingVariants) {
  auto q4 = embedding_model_dependencies("embeddinggemma-300m", "");
  ASSERT_TRUE(q4);
  // An empty variant means q4. The model file must stay first, because the embedding entry points
  // take the first file of the first group as the model to load.
  EXPECT_EQ(names((*q4)[0]), (std::vector<std::string>{"model_q4.ort", "tokenizer.bin"}));
  auto q8 = embedding_model_dependencies("embeddinggemma-300m", "q8");
  EXPECT_EQ(names((*q8)[0])[0], "model_quantized.ort");
  EXPECT_EQ((*q8)[0].files[0].size, 309797160);
  EXPECT_FALSE(embedding_model_dependencies("embeddinggemma-300m", "q5"));
  // The message covers withdrawn variants only. "q5" was never one of them as far as this function
  // reports, so the text is empty even though the lookup above fails.
  EXPECT_EQ(embedding_variant_unsupported_message("q5"), "");
  EXPECT_EQ(embedding_variant_unsupported_message("fp16"),
            "The \"fp16\" embedding model variant is no longer supported. Use \"q4\" (the default) or \"q8\".");
}

TEST(ModelCatalog, ManifestEscapesAndOrdersMembers) {
  ModelDependencyGroup group;
  group.base_url = "https://h/m";
  group.files.push_back({"a\"b\\c\n\x01\xC3\xA9", "u", -1, "", ""});
  group.files.push_back({"f", "u2", 12, "ck", "crc32c"});
  EXPECT_EQ(dependencies_to_json({group}),
            "{\"groups\":[{\"base_url\":\"https://h/m\",\"files\":["
            "{\"name\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\"url\":\"u\",\"size\":null,\"checksum\":\"\",\"checksum_type\":\"\"},"
            "{\"name\":\"f\",\"url\":\"u2\",\"size\":12,\"checksum\":\"ck\",\"checksum_type\":\"crc32c\"}]}]}");
  // The first manifest had no role member because the role was empty; once set, it appears between
  // base_url and files.
  group.role = "r";
  EXPECT_NE(dependencies_to_json({group}).find("\"base_url\":\"https://h/m\",\"role\":\"r\",\"files\""),
            std::string::npos);
}

TEST(ModelCatalogEntryPoints, ResultCodesAndManifests) {
  char* json = nullptr;
  // Exercises name folding, an upper-case boolean and blanks around a number in one call;
  // architecture 1 then leads to the timing file checked below.
  const larkspur_option_t timed[] = {{"Word-Timestamps", "TRUE"}, {"model_arch", " 1\t"}};
  ASSERT_EQ(larkspur_get_stt_dependencies("en", timed, 2, &json), 0);
  EXPECT_NE(std::string(json).find("decoder_with_attention.ort"), std::string::npos);
  larkspur_free_buffer(json);

  struct Case { const char* language; larkspur_option_t option; int32_t code; };
  // Bad arguments give -3, whether the language is blank, null or unknown or the architecture is
  // malformed or unavailable. An unreadable boolean gives -1 instead. The last row succeeds, since
  // a non-blank path alone turns spelling on.
  const Case cases[] = {
      {"  ", {"x", "y"}, -3},
      {nullptr, {"x", "y"}, -3},
      {"en", {"model_arch", "2x"}, -3},
      {"en", {"model_arch", ""}, -3},
      {"German", {"model_arch", "5"}, -3},
      {"xx", {"x", "y"}, -3},
      {"en", {"spelling", "maybe"}, -1},
      {"en", {"spelling_model_path", " /x "}, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the null check below cannot be met or broken by a pointer left from
    // the previous round.
    json = nullptr;
    EXPECT_EQ(larkspur_get_stt_dependencies(c.language, &c.option, 1, &json), c.code)
        << (c.language ? c.language : "null") << " " << c.option.name << "=" << c.option.value;
    if (c.code == 0) {
      EXPECT_NE(std::string(json).find("spelling-en"), std::string::npos);
    } else {
      EXPECT_EQ(json, nullptr);
    }
    larkspur_free_buffer(json);
  }
  // A count of 1 with no array is refused; in the next call the options are fine and the null
  // output pointer is the fault.
  EXPECT_EQ(larkspur_get_stt_dependencies("en", nullptr, 1, &json), -3);
  EXPECT_EQ(larkspur_get_stt_dependencies("en", nullptr, 0, nullptr), -3);

  const larkspur_option_t fp16 = {"variant", "fp16"};
  EXPECT_EQ(larkspur_get_embedding_dependencies(nullptr, &fp16, 1, &json), -3);
  const larkspur_option_t q8 = {"Model-Variant", "q8"};
  // The blank model name falls back to the default, and the dashed key is folded to
  // "model_variant".
  ASSERT_EQ(larkspur_get_embedding_dependencies("  ", &q8, 1, &json), 0);
  EXPECT_NE(std::string(json).find("model_quantized.ort"), std::string::npos);
  larkspur_free_buffer(json);
  EXPECT_EQ(larkspur_get_embedding_dependencies("other", nullptr, 0, &json), -3);

  ASSERT_EQ(larkspur_get_diarization_dependencies(&json), 0);
  EXPECT_NE(std::string(json).find("/diarization-community1/embedding.ort"), std::string::npos);
  larkspur_free_buffer(json);
  EXPECT_EQ(larkspur_get_diarization_dependencies(nullptr), -3);
}

}  // namespace
}  // namespace larkspur
