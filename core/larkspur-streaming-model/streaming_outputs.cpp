/*
 * Turns an ONNX Runtime output into a plain view and compares that view with what the caller
 * expects, logging any mismatch. inspect_output has to come first, since the two checks look only
 * at the view it fills. The view borrows the tensor's memory, so its data must be read before
 * release_values frees the value.
 */
#include "larkspur-streaming-model/streaming_outputs.h"

#include <string>

#include "larkspur-utils/diagnostics.h"
#include "ort-utils/ort_api.h"

namespace larkspur::streaming {

namespace {

// Negative dimensions print as a star: {-1, 4} becomes "[*, 4]".
std::string dims_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ", ";
    text += dims[i] < 0 ? std::string("*") : std::to_string(dims[i]);
  }
  return text + "]";
}

}  // namespace

int inspect_output(const OrtApi* api, OrtValue* value, OutputView& view, int access_refused) {
  // Cleared first, so an early return leaves nothing from a previous output.
  view = OutputView();
  if (value == nullptr) {
    LARKSPUR_LOG("Model produced no value for a requested output");
    return -1;
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!LARKSPUR_ORT_OK(api, api->GetTensorTypeAndShape(value, &info))) return access_refused;
  size_t dim_count = 0;
  bool ok = LARKSPUR_ORT_OK(api, api->GetTensorElementType(info, &view.type)) &&
            LARKSPUR_ORT_OK(api, api->GetDimensionsCount(info, &dim_count));
  if (ok) {
    // GetDimensions writes into this buffer, so it needs its full size beforehand.
    view.dims.assign(dim_count, 0);
    ok = LARKSPUR_ORT_OK(api, api->GetDimensions(info, view.dims.data(), dim_count)) &&
         LARKSPUR_ORT_OK(api, api->GetTensorShapeElementCount(info, &view.count));
  }
  // Released before ok is tested, so failed queries do not leak it.
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (!ok) return -1;
  // An empty tensor succeeds with data left null.
  if (view.count > 0 && !LARKSPUR_ORT_OK(api, api->GetTensorMutableData(value, &view.data))) {
    return access_refused;
  }
  return 0;
}

bool output_holds(const OutputView& view, const char* name, ONNXTensorElementDataType type,
                  size_t count) {
  if (view.type != type) {
    LARKSPUR_LOG("Model output %s has element type %d, expected %d", name,
                 static_cast<int>(view.type), static_cast<int>(type));
    return false;
  }
  // Compares the total only: 2 x 6 and 3 x 4 both pass for 12.
  if (view.count != count) {
    LARKSPUR_LOG("Model output %s has %zu elements, expected %zu", name, view.count, count);
    return false;
  }
  return true;
}

bool output_shaped(const OutputView& view, const char* name, const std::vector<int64_t>& dims) {
  if (view.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    LARKSPUR_LOG("Model output %s has element type %d, expected float", name,
                 static_cast<int>(view.type));
    return false;
  }
  // Equal rank is required first, which keeps the loop within both vectors.
  bool match = view.dims.size() == dims.size();
  for (size_t i = 0; match && i < dims.size(); ++i) {
    match = dims[i] < 0 || view.dims[i] == dims[i];
  }
  if (!match) {
    LARKSPUR_LOG("Model output %s has shape %s, expected %s", name, dims_text(view.dims).c_str(),
                 dims_text(dims).c_str());
  }
  return match;
}

void release_values(const OrtApi* api, OrtValue** values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (values[i] != nullptr) api->ReleaseValue(values[i]);
    // Nulling the slot makes a repeated call harmless.
    values[i] = nullptr;
  }
}

}  // namespace larkspur::streaming
