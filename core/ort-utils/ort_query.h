// Shape and element-type queries, and the one run call with optional timing lines.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <vector>

namespace larkspur {

std::vector<int64_t> ort_get_shape(const OrtApi* api, const OrtTypeInfo* type_info);
ONNXTensorElementDataType ort_get_type(const OrtApi* api, const OrtTypeInfo* type_info);
std::vector<int64_t> ort_get_input_shape(const OrtApi* api, const OrtSession* session, size_t index);
ONNXTensorElementDataType ort_get_input_type(const OrtApi* api, const OrtSession* session, size_t index);
std::vector<int64_t> ort_get_value_shape(const OrtApi* api, const OrtValue* value);
ONNXTensorElementDataType ort_get_value_type(const OrtApi* api, const OrtValue* value);

// Run with null run options; with `log` set, writes "ORT Run <name> took <ms> ms for
// inputs:" and one "<input> = [d0, d1]" line per input. Returns Run's status unchanged.
OrtStatus* ort_run(const OrtApi* api, OrtSession* session, const char* const* input_names,
                   const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                   size_t output_count, OrtValue** outputs, const char* run_name, bool log);

}  // namespace larkspur
