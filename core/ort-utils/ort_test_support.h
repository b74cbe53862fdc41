// Shared pieces of the ort-utils tests: the API table, an environment and the smoke model.
#pragma once

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

#include "ort-utils/ort_api.h"

namespace larkspur::testing_support {

// Fails the test on a refused runtime call.
inline void must(OrtStatus* status) {
  if (status == nullptr) return;
  ADD_FAILURE() << ort_api()->GetErrorMessage(status);
  ort_api()->ReleaseStatus(status);
}

inline std::string smoke_path(const char* ext = ".ort") {
  return std::string(QUILLET_TEST_MODELS_DIR) + "/smoke/smoke" + ext;
}

// One environment for the whole test executable: ONNX Runtime allows only one at a time.
inline OrtEnv* shared_env() {
  static OrtEnv* env = [] {
    OrtEnv* e = nullptr;
    must(ort_api()->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "ort-utils-tests", &e));
    return e;
  }();
  return env;
}

// Owns session options for one test.
struct SessionOptions {
  OrtSessionOptions* options = nullptr;
  SessionOptions() { must(ort_api()->CreateSessionOptions(&options)); }
  ~SessionOptions() { ort_api()->ReleaseSessionOptions(options); }
};

}  // namespace larkspur::testing_support
