// The ONNX Runtime SDK serves the API version the core asks for, and runs a model that
// the build generated from a file path.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

namespace {

// Goes through the bare C API, without the core's helpers, so a failure here points at the runtime
// or the model.
TEST(OrtApi, ServesVersion23AndRunsTheSmokeModel) {
  const OrtApi* api = OrtGetApiBase()->GetApi(23);
  // GetApi returns null for a version the runtime does not support.
  ASSERT_NE(api, nullptr);

  OrtEnv* env = nullptr;
  ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ort-api-test", &env), nullptr);
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
  ASSERT_EQ(api->AddSessionConfigEntry(options, "session.load_model_format", "ORT"), nullptr);
  const std::string path = std::string(QUILLET_TEST_MODELS_DIR) + "/smoke/smoke.ort";
  OrtSession* session = nullptr;
  OrtStatus* status = api->CreateSession(env, path.c_str(), options, &session);
  // The message is only fetched when the assertion fails, so a null status never reaches
  // GetErrorMessage.
  ASSERT_EQ(status, nullptr) << api->GetErrorMessage(status);

  OrtMemoryInfo* memory = nullptr;
  ASSERT_EQ(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), nullptr);
  // The input tensors wrap these arrays without copying, so both must stay alive until Run has
  // finished.
  float x[3] = {0.0f, 1.5f, -2.0f};
  int64_t ids[2] = {40, 2};
  const int64_t x_shape[2] = {1, 3};
  const int64_t ids_shape[2] = {1, 2};
  OrtValue* inputs[2] = {nullptr, nullptr};
  // sizeof gives bytes: 12 for the three floats of shape {1, 3}, and 16 for the two ids below.
  ASSERT_EQ(api->CreateTensorWithDataAsOrtValue(memory, x, sizeof x, x_shape, 2,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]),
            nullptr);
  ASSERT_EQ(api->CreateTensorWithDataAsOrtValue(memory, ids, sizeof ids, ids_shape, 2,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[1]),
            nullptr);
  const char* input_names[2] = {"x", "ids"};
  const char* output_names[2] = {"y", "count"};
  // Null slots let Run allocate the outputs, which the test then has to release.
  OrtValue* outputs[2] = {nullptr, nullptr};
  ASSERT_EQ(api->Run(session, nullptr, input_names, inputs, 2, output_names, 2, outputs), nullptr);

  float* y = nullptr;
  int64_t* count = nullptr;
  // Both pointers lead into the output values' own storage and are dead once those are released.
  ASSERT_EQ(api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&y)), nullptr);
  ASSERT_EQ(api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&count)), nullptr);
  // The expected values equal 2x + 1: 1.5 gives 4 and -2 gives -3. The count matches the sum of
  // the ids, 40 + 2.
  EXPECT_FLOAT_EQ(y[0], 1.0f);
  EXPECT_FLOAT_EQ(y[1], 4.0f);
  EXPECT_FLOAT_EQ(y[2], -3.0f);
  EXPECT_EQ(count[0], 42);

  for (OrtValue* v : outputs) api->ReleaseValue(v);
  for (OrtValue* v : inputs) api->ReleaseValue(v);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  // The environment goes last, after the session created from it.
  api->ReleaseEnv(env);
}

}  // namespace
