// The ONNX Runtime function table the core uses, and the one way it reports a refused call.
#pragma once

#include <onnxruntime_c_api.h>

namespace larkspur {

// The API version the core is written against.
inline constexpr uint32_t kOrtApiVersion = 23;

// ONNX Runtime's function table for kOrtApiVersion; null when the runtime does not serve it.
const OrtApi* ort_api();

// Null status: true. Otherwise writes the diagnostic "ORT Error: <message>" (with the
// caller's location in the prefix), releases the status and returns false.
bool ort_status_ok(const OrtApi* api, OrtStatus* status, const char* file, int line, const char* function);

}  // namespace larkspur

#define LARKSPUR_ORT_OK(api, call) ::larkspur::ort_status_ok((api), (call), __FILE__, __LINE__, __func__)
