/*
 * Checks provider parsing, appending and configuring, partly against the real runtime and partly
 * against a copied function table. The copy replaces the call that appends a named provider, so
 * the exact CoreML key and value can be seen without CoreML being present. Refusals are compared
 * by their full text, and the last test creates a session to show that a refused provider leaves
 * the options usable.
 */
#include "ort-utils/ort_providers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ort-utils/ort_api.h"
#include "ort-utils/ort_test_support.h"

namespace larkspur {
namespace {

using Names = std::vector<std::string>;
using testing_support::SessionOptions;

TEST(OrtProviders, ParsingIgnoresBlanksAndCaseAndResolvesAliases) {
  EXPECT_EQ(ort_parse_provider_names(" CPU , CoreMLExecutionProvider "), (Names{"cpu", "coreml"}));
  EXPECT_EQ(ort_parse_provider_names("NNAPIProvider,nnapiexecutionprovider,cpuexecutionprovider"),
            (Names{"nnapi", "nnapi", "cpu"}));
  // An unknown word is kept in lower case and duplicates are not merged; refusing "gpu" is left to
  // the append step.
  EXPECT_EQ(ort_parse_provider_names("GPU,cpu,cpu"), (Names{"gpu", "cpu", "cpu"}));
  EXPECT_EQ(ort_parse_provider_names(""), Names{});
  EXPECT_EQ(ort_parse_provider_names(" \t "), Names{});
  // The empty piece sits in the middle, at the end, at the start, and in the last case consists of
  // blanks only.
  for (const char* bad : {"cpu,,coreml", "cpu,", ",cpu", "cpu,  ,coreml"}) {
    try {
      ort_parse_provider_names(bad);
      // Reached only when parsing did not throw.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "ort_providers contains an empty provider name");
    }
  }
}

// The refusal text and code of appending `names`, or "" when all were appended.
std::string append_result(const Names& names, const char* cache_dir = nullptr) {
  SessionOptions options;
  OrtExecutionProviderOptions provider_options;
  provider_options.coreml_cache_dir = cache_dir;
  OrtStatus* status = ort_append_execution_providers(ort_api(), options.options, names, &provider_options);
  if (status == nullptr) return "";
  // The message belongs to the status, so it is copied into a string before ReleaseStatus frees
  // it.
  std::string text = ort_api()->GetErrorMessage(status);
  EXPECT_EQ(ort_api()->GetErrorCode(status), ORT_INVALID_ARGUMENT);
  ort_api()->ReleaseStatus(status);
  return text;
}

TEST(OrtProviders, AppendingRefusesWhatThisPlatformLacks) {
  EXPECT_EQ(append_result({"cpu"}), "");
  EXPECT_EQ(append_result({}), "");
  EXPECT_EQ(append_result({"nnapi"}), "NNAPI execution provider is not available on this platform");
  // The loop appends "cpu" first and then stops at "gpu", so the message names the second entry.
  EXPECT_EQ(append_result({"cpu", "gpu"}), "Unknown ONNX Runtime execution provider: gpu");
  const std::string coreml = "CoreML execution provider is not in this build; use 'cpu'. See docs/execution-providers.md.";
  // The text is the same with a null, empty or real cache directory, because the append step
  // substitutes its own message for the runtime's.
  EXPECT_EQ(append_result({"coreml"}), coreml);
  EXPECT_EQ(append_result({"coreml"}, ""), coreml);
  EXPECT_EQ(append_result({"coreml"}, "/tmp/cache"), coreml);
  // The null check comes before the names are looked at, so even an unknown name yields null here.
  EXPECT_EQ(ort_append_execution_providers(nullptr, nullptr, {"gpu"}, nullptr), nullptr);
}

// What the CoreML provider was asked for, through a copy of the runtime's table.
std::vector<std::string>& coreml_requests() {
  // A lambda stored in the C function table cannot capture anything, so it reaches its record
  // through this static.
  static std::vector<std::string> requests;
  return requests;
}

TEST(OrtProviders, CoremlGetsTheCacheFolderAsItsOnlySettingWhenOneIsNamed) {
  // Copying the table leaves the real one untouched, and the entries not replaced, such as
  // CreateStatus, still work.
  OrtApi api = *ort_api();
  api.SessionOptionsAppendExecutionProvider = [](OrtSessionOptions*, const char* provider, const char* const* keys,
                                                 const char* const* values, size_t count) noexcept -> OrtStatus* {
    std::string request = std::string(provider) + ":";
    // With a count of 0 the loop reads neither array, so the null placeholder value is never
    // touched.
    for (size_t i = 0; i < count; ++i) request += std::string(" ") + keys[i] + "=" + values[i];
    coreml_requests().push_back(request);
    return nullptr;
  };
  SessionOptions options;
  OrtExecutionProviderOptions with_cache;
  with_cache.coreml_cache_dir = "/tmp/coreml cache";
  OrtExecutionProviderOptions empty_cache;
  empty_cache.coreml_cache_dir = "";
  // An empty directory and missing settings must both lead to a request without any pairs.
  const OrtExecutionProviderOptions* settings_list[] = {&with_cache, &empty_cache, nullptr};
  for (const OrtExecutionProviderOptions* settings : settings_list) {
    EXPECT_EQ(ort_append_execution_providers(&api, options.options, {"coreml"}, settings), nullptr);
  }
  // NNAPI is refused before anything reaches the session options.
  OrtStatus* status = ort_append_execution_providers(&api, options.options, {"nnapi", "coreml"}, &with_cache);
  ASSERT_NE(status, nullptr);
  ort_api()->ReleaseStatus(status);
  // Four append calls leave three records: in the last one "nnapi" returns before the loop reaches
  // "coreml".
  EXPECT_EQ(coreml_requests(), (Names{"CoreMLExecutionProvider: ModelCacheDirectory=/tmp/coreml cache",
                                      "CoreMLExecutionProvider:", "CoreMLExecutionProvider:"}));
}

TEST(OrtProviders, ConfiguringLogsARefusalAndKeepsTheSessionUsable) {
  SessionOptions options;
  testing::internal::CaptureStderr();
  // "cpu" is already appended when "nnapi" is refused, and the session below is created from those
  // same options.
  ort_configure_execution_providers(ort_api(), options.options, {"cpu", "nnapi"}, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ort_configure_execution_providers(): ORT Error: NNAPI execution provider is not available"),
            std::string::npos)
      << err;
  OrtSession* session = nullptr;
  OrtStatus* status = ort_api()->CreateSession(testing_support::shared_env(),
                                               testing_support::smoke_path(".onnx").c_str(), options.options, &session);
  EXPECT_EQ(status, nullptr);
  if (session) ort_api()->ReleaseSession(session);
}

}  // namespace
}  // namespace larkspur
