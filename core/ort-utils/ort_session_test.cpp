/*
 * Tests session creation from mapped files, from paths and from memory, along with the option
 * helpers. The success cases run a small smoke model and compare its answers, so a session must
 * really work and not merely exist. Failure cases capture stderr and look for the expected
 * message. The option tests use a copied function table that records calls in a shared log, which
 * has to be cleared before each use.
 */
#include "ort-utils/ort_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "larkspur-utils/testing_temp_dir.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_query.h"
#include "ort-utils/ort_test_support.h"

namespace larkspur {
namespace {

using testing_support::must;
using testing_support::TempDir;
using testing_support::SessionOptions;
using testing_support::shared_env;
using testing_support::smoke_path;

// Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the smoke model (y = 2x + 1, count = sum(ids)) and checks its answers.
void expect_smoke_answers(OrtSession* session) {
  const OrtApi* api = ort_api();
  OrtMemoryInfo* memory = nullptr;
  ASSERT_EQ(api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory), nullptr);
  // The tensors made below wrap these arrays without copying them, so both arrays must live until
  // the input values are released.
  float x[3] = {0.0f, 1.5f, -2.0f};
  int64_t ids[2] = {40, 2};
  // The shape must match the array length: 1 x 3 covers the three floats, and 1 x 2 below covers
  // the two ids.
  const int64_t x_shape[2] = {1, 3};
  const int64_t ids_shape[2] = {1, 2};
  OrtValue* inputs[2] = {};
  must(api->CreateTensorWithDataAsOrtValue(memory, x, sizeof x, x_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                           &inputs[0]));
  must(api->CreateTensorWithDataAsOrtValue(memory, ids, sizeof ids, ids_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                           &inputs[1]));
  const char* input_names[2] = {"x", "ids"};
  const char* output_names[2] = {"y", "count"};
  // Null entries ask Run to allocate the outputs, which then have to be released here.
  OrtValue* outputs[2] = {};
  OrtStatus* status = ort_run(api, session, input_names, inputs, 2, output_names, 2, outputs, "smoke", false);
  // The message is fetched only when the check fails, so GetErrorMessage is not called with a null
  // status.
  ASSERT_EQ(status, nullptr) << api->GetErrorMessage(status);
  float* y = nullptr;
  int64_t* count = nullptr;
  must(api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&y)));
  must(api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&count)));
  // Worked out by hand: 2 * 0 + 1 = 1, 2 * 1.5 + 1 = 4, 2 * -2 + 1 = -3, and 40 + 2 = 42 for the
  // count.
  EXPECT_FLOAT_EQ(y[0], 1.0f);
  EXPECT_FLOAT_EQ(y[1], 4.0f);
  EXPECT_FLOAT_EQ(y[2], -3.0f);
  EXPECT_EQ(count[0], 42);
  for (OrtValue* v : outputs) api->ReleaseValue(v);
  for (OrtValue* v : inputs) api->ReleaseValue(v);
  api->ReleaseMemoryInfo(memory);
}

// Session options as the streaming model prepares them.
struct OrtFileOptions : SessionOptions {
  // The base class is constructed first, so its options member is ready for both calls.
  OrtFileOptions() {
    ort_maybe_force_single_thread(ort_api(), options);
    ort_configure_ort_file_session(ort_api(), options);
  }
};

TEST(OrtSession, OrtFileIsMappedAndRuns) {
  OrtFileOptions options;
  OrtSession* session = nullptr;
  void* mapped = nullptr;
  size_t length = 0;
  ASSERT_EQ(ort_session_from_path(ort_api(), shared_env(), options.options, smoke_path().c_str(), &session, &mapped,
                                  &length),
            0);
  EXPECT_NE(mapped, nullptr);
  // The whole file is mapped, so the length handed back equals the file size.
  EXPECT_EQ(length, std::filesystem::file_size(smoke_path()));
  expect_smoke_answers(session);
  // The session uses the mapped bytes in place, so it must be released before they are unmapped.
  ort_api()->ReleaseSession(session);
  ort_unmap_model(mapped, length);
}

// Regression: a path with ".ort" anywhere in it (a folder named "x.ort.d") took the mapped
// ORT-format path; only the file's own extension decides.
TEST(OrtSession, OnlyTheFilesOwnExtensionMakesItAnOrtFile) {
  TempDir dir;
  // A valid ONNX model sits in a folder whose name contains ".ort"; treating it as an ORT file
  // would leave a mapping behind and fail the checks below.
  const std::string path = dir.write("x.ort.d/smoke.onnx", read_file(smoke_path(".onnx")));
  SessionOptions options;
  OrtSession* session = nullptr;
  // Starts with values other than null and 0, so the checks below prove that the function wrote
  // both.
  void* mapped = reinterpret_cast<void*>(1);
  size_t length = 7;
  ASSERT_EQ(ort_session_from_path(ort_api(), shared_env(), options.options, path.c_str(), &session, &mapped, &length), 0);
  EXPECT_EQ(mapped, nullptr);
  EXPECT_EQ(length, 0u);
  expect_smoke_answers(session);
  ort_api()->ReleaseSession(session);
}

TEST(OrtSession, OnnxPathIsOpenedByTheRuntime) {
  SessionOptions options;
  OrtSession* session = nullptr;
  // The same marker values show here that the plain ONNX route also resets both results.
  void* mapped = reinterpret_cast<void*>(1);
  size_t length = 7;
  ASSERT_EQ(ort_session_from_path(ort_api(), shared_env(), options.options, smoke_path(".onnx").c_str(), &session,
                                  &mapped, &length),
            0);
  EXPECT_EQ(mapped, nullptr);
  EXPECT_EQ(length, 0u);
  expect_smoke_answers(session);
  ort_api()->ReleaseSession(session);
}

TEST(OrtSession, MemoryBytesAreUsedInPlace) {
  // The session works on these bytes directly, so the string is kept unchanged until the session
  // is released.
  const std::string bytes = read_file(smoke_path());
  OrtFileOptions options;
  OrtSession* session = nullptr;
  ASSERT_EQ(ort_session_from_memory(ort_api(), shared_env(), options.options, bytes.data(), bytes.size(), &session), 0);
  expect_smoke_answers(session);
  ort_api()->ReleaseSession(session);

  testing::internal::CaptureStderr();
  // A null table is caught before any runtime call, with the same arguments that succeeded above.
  EXPECT_EQ(ort_session_from_memory(nullptr, shared_env(), options.options, bytes.data(), bytes.size(), &session), -1);
  // The size of 10 shows that the pointer itself is checked, not just the length.
  EXPECT_EQ(ort_session_from_memory(ort_api(), shared_env(), options.options, nullptr, 10, &session), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ort_session_from_memory(): Error: ort_api is nullptr\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ort_session_from_memory(): Error: data is nullptr\n"), std::string::npos) << err;
}

// A missing, empty, truncated or garbage model gives -1 and a line that says why.
TEST(OrtSession, BadModelFilesFailWithAMessage) {
  TempDir dir;
  const std::string good = read_file(smoke_path());
  // Has the same length as the good model, so only the content can be the cause of the failure.
  std::string garbage(good.size(), '\x5a');
  std::string flipped = good;
  // Leaves the first 8 bytes intact and inverts every seventh byte from there on: positions 8, 15,
  // 22 and so forth.
  for (size_t i = 8; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(~flipped[i]);
  const std::string fifo = dir.path() + "/fifo.ort";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The message is a fragment that must appear somewhere in the captured stderr. In the first case
  // the written file exists, but ".none" added to its path names one that does not.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.write("missing-folder/x.txt", "") + ".none", "Model directory '"},
      {"", "Model directory '' does not exist at ort_session.cpp:"},
      {"(null)", "Model directory '' does not exist at ort_session.cpp:"},
      {"/no/such/model.ort", "Failed to open memory map file /no/such/model.ort at ort_session.cpp:"},
      {dir.write("empty.ort", ""), "Failed to memory map file"},
      {dir.write("half.ort", good.substr(0, good.size() / 2)), "ORT Error: "},
      {dir.write("head.ort", good.substr(0, 12)), "ORT Error: "},
      {dir.write("garbage.ort", garbage), "ORT Error: "},
      {dir.write("flipped.ort", flipped), "ORT Error: "},
      // Only the file's own extension makes it an ORT file to map: this one is not.
      {dir.write("x.ort.d/empty.onnx", ""), "ORT Error: "},
      // A FIFO is refused at once rather than waited on.
      {fifo, "Model file " + fifo + " is unusable (not a regular file)"},
  };
  for (const Case& c : cases) {
    OrtFileOptions options;
    OrtSession* session = nullptr;
    // Left over from an earlier model: a failure before mapping must not hand it back.
    void* mapped = reinterpret_cast<void*>(0x1000);
    // Goes with the stale pointer above, so both results start out looking like a real mapping.
    size_t length = 4096;
    testing::internal::CaptureStderr();
    // The text "(null)" is a marker in the table that becomes a real null pointer, since the path
    // field is a string and cannot hold one.
    const char* path = c.path == "(null)" ? nullptr : c.path.c_str();
    EXPECT_EQ(ort_session_from_path(ort_api(), shared_env(), options.options, path, &session, &mapped, &length), -1)
        << c.path;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.path << ": " << err;
    EXPECT_NE(mapped, reinterpret_cast<void*>(0x1000)) << c.path;
    // Pointer and length must agree: both set or both zero, whichever step failed.
    EXPECT_EQ(mapped == nullptr, length == 0) << c.path;
    // For files that were mapped but rejected by the runtime, such as half.ort, the mapping is
    // still handed back along with -1 and has to be released.
    ort_unmap_model(mapped, length);
  }
}

// Records the option calls made through a copy of the runtime's table.
std::vector<std::string>& calls() {
  // Shared by the replaced table entries, which cannot capture a local log. It keeps its content
  // between tests.
  static std::vector<std::string> log;
  return log;
}

// Replaces the option setters used by the two helpers with recorders. They ignore the options
// pointer, so the tests may pass null for it. The other entries remain those of the real runtime.
OrtApi recording_api() {
  OrtApi api = *ort_api();
  api.SetIntraOpNumThreads = [](OrtSessionOptions*, int n) noexcept -> OrtStatus* {
    calls().push_back("intra=" + std::to_string(n));
    // Refusing the first threading step lets the test see whether the later ones still run.
    return ort_api()->CreateStatus(ORT_FAIL, "intra refused");
  };
  api.SetInterOpNumThreads = [](OrtSessionOptions*, int n) noexcept -> OrtStatus* {
    calls().push_back("inter=" + std::to_string(n));
    return nullptr;
  };
  api.SetSessionExecutionMode = [](OrtSessionOptions*, ExecutionMode mode) noexcept -> OrtStatus* {
    calls().push_back(mode == ORT_SEQUENTIAL ? "sequential" : "parallel");
    return nullptr;
  };
  api.SetSessionGraphOptimizationLevel = [](OrtSessionOptions*, GraphOptimizationLevel level) noexcept -> OrtStatus* {
    // Records the numeric value of the enum, so ORT_ENABLE_EXTENDED appears as "level=2".
    calls().push_back("level=" + std::to_string(level));
    return nullptr;
  };
  api.AddSessionConfigEntry = [](OrtSessionOptions*, const char* key, const char* value) noexcept -> OrtStatus* {
    calls().push_back(std::string(key) + "=" + value);
    return nullptr;
  };
  api.DisableCpuMemArena = [](OrtSessionOptions*) noexcept -> OrtStatus* {
    calls().push_back("no-arena");
    // This is the last step of the ORT-file settings, so its refusal shows that even a failure at
    // the end is logged.
    return ort_api()->CreateStatus(ORT_FAIL, "arena refused");
  };
  return api;
}

TEST(OrtSession, SingleThreadSwitchIsReadAtEveryCall) {
  const OrtApi api = recording_api();
  struct Case {
    const char* value;
    // Unset, empty and "0" leave the options alone. "00" and "yes" force a single thread because
    // the value is compared as text, not as a number.
    bool forces;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", true}, {"1", true}, {"yes", true}};
  for (const Case& c : cases) {
    if (c.value) {
      // The final 1 overwrites the value left by the previous case.
      setenv("LARKSPUR_ORT_SINGLE_THREAD", c.value, 1);
    } else {
      unsetenv("LARKSPUR_ORT_SINGLE_THREAD");
    }
    // Without this the calls of earlier cases would still be in the shared log.
    calls().clear();
    testing::internal::CaptureStderr();
    ort_maybe_force_single_thread(&api, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.forces) {
      // The refused first step is logged and the others still run.
      EXPECT_EQ(calls(), (std::vector<std::string>{"intra=1", "inter=1", "sequential"})) << c.value;
      EXPECT_NE(err.find("ort_maybe_force_single_thread(): ORT Error: intra refused"), std::string::npos);
    } else {
      // The streamed text avoids passing the null value of the unset case to the output stream.
      EXPECT_TRUE(calls().empty()) << (c.value ? c.value : "unset");
    }
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("LARKSPUR_ORT_SINGLE_THREAD");
}

TEST(OrtSession, OrtFileSettingsAreAppliedInOrder) {
  const OrtApi api = recording_api();
  calls().clear();
  testing::internal::CaptureStderr();
  ort_configure_ort_file_session(&api, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  // Comparing the full list checks the order and the values, and also that no extra option call
  // was recorded.
  EXPECT_EQ(calls(), (std::vector<std::string>{"level=2", "session.load_model_format=ORT",
                                              "session.use_ort_model_bytes_directly=1",
                                              "session.use_env_allocators=1", "session.disable_prepacking=1",
                                              "no-arena"}));
  EXPECT_NE(err.find("ORT Error: arena refused"), std::string::npos);
}

}  // namespace
}  // namespace larkspur
