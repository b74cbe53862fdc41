// Reading run outputs of the streaming model's sessions: every output is inspected (type,
// shape, element count) before any of its data is read, so a model whose outputs do not
// match the configuration is refused instead of read out of bounds.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspur::streaming {

struct OutputView {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  size_t count = 0;
  void* data = nullptr;

  const float* floats() const { return static_cast<const float*>(data); }
  const int64_t* int64s() const { return static_cast<const int64_t*>(data); }
};

// Type, shape, element count and data of one output; -1 after "ORT Error: %s" on refusal,
// or `access_refused` when the refused call is the shape-info or data access itself.
int inspect_output(const OrtApi* api, OrtValue* value, OutputView& view, int access_refused = -1);

// True when the output is a tensor of `type` with exactly `count` elements; otherwise writes
// which output is wrong and how.
bool output_holds(const OutputView& view, const char* name, ONNXTensorElementDataType type,
                  size_t count);

// True when the output is a float tensor of exactly these dimensions (-1 matches any value);
// otherwise writes which output is wrong and how.
bool output_shaped(const OutputView& view, const char* name, const std::vector<int64_t>& dims);

void release_values(const OrtApi* api, OrtValue** values, size_t count);

}  // namespace larkspur::streaming
