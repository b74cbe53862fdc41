/*
 * Reads tensor shapes and element types from ONNX Runtime and runs a session with optional timing.
 * The input and value queries each fetch an OrtTypeInfo, hold it in a small owner and pass it to
 * the shared shape or type reader. A failed type-info, cast or count query goes through
 * LARKSPUR_ORT_OK and ends in an empty shape or the undefined type. The logging branch of the run
 * call uses the value shape query to describe its inputs.
 */
#include "ort-utils/ort_query.h"

#include <chrono>
#include <string>

#include "larkspur-utils/diagnostics.h"
#include "ort-utils/ort_api.h"

namespace larkspur {

std::vector<int64_t> ort_get_shape(const OrtApi* api, const OrtTypeInfo* type_info) {
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  // The cast can succeed and still give null when the type is not a tensor, so both are checked.
  // The result points into type_info and must not be released on its own.
  if (!LARKSPUR_ORT_OK(api, api->CastTypeInfoToTensorInfo(type_info, &tensor_info)) || tensor_info == nullptr) return {};
  size_t count = 0;
  if (!LARKSPUR_ORT_OK(api, api->GetDimensionsCount(tensor_info, &count))) return {};
  // GetDimensions writes into memory the caller provides, so the vector gets its full length
  // first. A dimension without a fixed size is reported as -1.
  std::vector<int64_t> shape(count, 0);
  LARKSPUR_ORT_OK(api, api->GetDimensions(tensor_info, shape.data(), shape.size()));
  return shape;
}

ONNXTensorElementDataType ort_get_type(const OrtApi* api, const OrtTypeInfo* type_info) {
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  if (!LARKSPUR_ORT_OK(api, api->CastTypeInfoToTensorInfo(type_info, &tensor_info)) || tensor_info == nullptr) {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (!LARKSPUR_ORT_OK(api, api->GetTensorElementType(tensor_info, &type))) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  return type;
}

namespace {

// Owns the type information of one query.
struct TypeInfo {
  const OrtApi* api;
  OrtTypeInfo* info = nullptr;
  ~TypeInfo() {
    // The pointer is still null when the query failed, so there is nothing to release then.
    if (info != nullptr) api->ReleaseTypeInfo(info);
  }
};

}  // namespace

std::vector<int64_t> ort_get_input_shape(const OrtApi* api, const OrtSession* session, size_t index) {
  // Declared before the query so that every return path releases the info, and only after the
  // shape has been copied out.
  TypeInfo type{api};
  if (!LARKSPUR_ORT_OK(api, api->SessionGetInputTypeInfo(session, index, &type.info))) return {};
  return ort_get_shape(api, type.info);
}

ONNXTensorElementDataType ort_get_input_type(const OrtApi* api, const OrtSession* session, size_t index) {
  TypeInfo type{api};
  if (!LARKSPUR_ORT_OK(api, api->SessionGetInputTypeInfo(session, index, &type.info))) {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
  return ort_get_type(api, type.info);
}

std::vector<int64_t> ort_get_value_shape(const OrtApi* api, const OrtValue* value) {
  TypeInfo type{api};
  if (!LARKSPUR_ORT_OK(api, api->GetTypeInfo(value, &type.info))) return {};
  return ort_get_shape(api, type.info);
}

ONNXTensorElementDataType ort_get_value_type(const OrtApi* api, const OrtValue* value) {
  TypeInfo type{api};
  if (!LARKSPUR_ORT_OK(api, api->GetTypeInfo(value, &type.info))) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  return ort_get_type(api, type.info);
}

OrtStatus* ort_run(const OrtApi* api, OrtSession* session, const char* const* input_names,
                   const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                   size_t output_count, OrtValue** outputs, const char* run_name, bool log) {
  // Without logging, neither the clock nor the input shapes are touched.
  if (!log) {
    return api->Run(session, nullptr, input_names, inputs, input_count, output_names, output_count, outputs);
  }
  // A steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  OrtStatus* status =
      api->Run(session, nullptr, input_names, inputs, input_count, output_names, output_count, outputs);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Counting nanoseconds first keeps the fraction: 2,500,000 ns becomes 2.5 and prints as 2.50 ms.
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
  LARKSPUR_LOG("ORT Run %s took %.2f ms for inputs:", run_name ? run_name : "", ms);
  // Shapes are read after the time was taken, so they do not count towards it. The lines are
  // written even when Run failed.
  for (size_t i = 0; i < input_count; ++i) {
    std::string dims;
    for (int64_t d : ort_get_value_shape(api, inputs[i])) {
      // The separator goes before every dimension but the first: {1, 3} gives "1, 3", and an empty
      // shape prints as "[]".
      if (!dims.empty()) dims += ", ";
      dims += std::to_string(d);
    }
    LARKSPUR_LOG("%s = [%s]", input_names[i], dims.c_str());
  }
  return status;
}

}  // namespace larkspur
