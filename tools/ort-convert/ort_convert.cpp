// ort-convert: turns an .onnx model into an ORT-format file.
//
//   ort-convert <input.onnx> <output.ort>
//
// ONNX Runtime writes the file itself while it builds a session: it is saved at the
// EXTENDED graph optimisation level so the result stays portable across machines. The
// output is checked for the "ORTM" file identifier at bytes 4 to 7.
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const OrtApi* g_api = nullptr;

bool check(OrtStatus* status, const char* what) {
  if (status == nullptr) return true;
  std::fprintf(stderr, "ort-convert: %s: %s\n", what, g_api->GetErrorMessage(status));
  g_api->ReleaseStatus(status);
  return false;
}

bool has_ort_identifier(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[8] = {};
  if (!in.read(header, sizeof header)) return false;
  return std::memcmp(header + 4, "ORTM", 4) == 0;
}

}  // namespace

// ONNX Runtime keeps a few bytes of process-wide state until exit; under the leak checker
// of the sanitizer builds they would fail every model generation.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ort-convert <input.onnx> <output.ort>\n");
    return 2;
  }
  g_api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (g_api == nullptr) {
    std::fprintf(stderr, "ort-convert: ONNX Runtime API version %d not served\n", ORT_API_VERSION);
    return 1;
  }
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  bool ok = check(g_api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ort-convert", &env), "CreateEnv") &&
            check(g_api->CreateSessionOptions(&options), "CreateSessionOptions") &&
            check(g_api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_EXTENDED), "SetSessionGraphOptimizationLevel") &&
            check(g_api->SetOptimizedModelFilePath(options, argv[2]), "SetOptimizedModelFilePath") &&
            check(g_api->AddSessionConfigEntry(options, "session.save_model_format", "ORT"), "AddSessionConfigEntry") &&
            check(g_api->CreateSession(env, argv[1], options, &session), "CreateSession");
  if (session) g_api->ReleaseSession(session);
  if (options) g_api->ReleaseSessionOptions(options);
  if (env) g_api->ReleaseEnv(env);
  if (!ok) return 1;
  if (!has_ort_identifier(argv[2])) {
    std::fprintf(stderr, "ort-convert: %s is not an ORT-format file\n", argv[2]);
    return 1;
  }
  return 0;
}
