// Named, typed, owned tensors that lend their bytes to ONNX Runtime without copying.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Element type codes of larkspur_tensor_t.
enum : uint32_t {
  LARKSPUR_TENSOR_FLOAT16 = 0,
  LARKSPUR_TENSOR_FLOAT32 = 1,
  LARKSPUR_TENSOR_FLOAT64 = 2,
  LARKSPUR_TENSOR_INT32 = 5,
  LARKSPUR_TENSOR_INT64 = 6,
  LARKSPUR_TENSOR_UINT8 = 7,   // not supported; runtime UINT8 maps here
  LARKSPUR_TENSOR_UINT16 = 8,  // not supported; runtime UINT16 maps here
  LARKSPUR_TENSOR_UINT32 = 9,
  LARKSPUR_TENSOR_UINT64 = 10,
  LARKSPUR_TENSOR_BOOL = 11,
};

extern "C" {

typedef struct larkspur_tensor_t {
  uint32_t element_type;
  int64_t* dims;
  uint64_t dim_count;
  void* data;
} larkspur_tensor_t;

// Releases the dimensions, the data and the record; null is ignored.
void larkspur_free_tensor(larkspur_tensor_t* tensor);

}  // extern "C"

// Largest tensor the core makes, in bytes.
inline constexpr uint64_t kLarkspurMaxTensorBytes = 8589934592ull;

// A zero-filled tensor of `shape`, with `data` copied over it when given. Null after a line
// on standard error for an empty shape, a negative dimension, an overflowing or oversized
// size or a failed allocation; throws std::runtime_error("Unsupported tensor type").
larkspur_tensor_t* larkspur_create_tensor(const std::vector<int64_t>& shape, uint32_t element_type, const void* data);

namespace larkspur {

// Bytes per element of a code; 0 for an unsupported code.
size_t tensor_element_size(uint32_t element_type);
// The runtime element type of a supported code; throws "Unsupported tensor type".
ONNXTensorElementDataType tensor_ort_type(uint32_t element_type);

// Checks a shape and computes its byte size; false after a line on standard error for a
// negative dimension, an overflow or a size above kLarkspurMaxTensorBytes.
bool tensor_byte_size(const int64_t* dims, size_t dim_count, uint32_t element_type, uint64_t* bytes);

}  // namespace larkspur

class LarkspurTensorView {
 public:
  // Throws std::runtime_error when the tensor cannot be made.
  LarkspurTensorView(std::vector<int64_t> shape, uint32_t element_type, const void* data, std::string name);
  LarkspurTensorView(const LarkspurTensorView& other);
  // Copies a runtime value's bytes.
  LarkspurTensorView(const OrtApi* api, const OrtValue* value, std::string name);
  LarkspurTensorView& operator=(const LarkspurTensorView&) = delete;
  ~LarkspurTensorView();

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::string& name() const { return name_; }
  uint32_t element_type() const { return tensor_->element_type; }
  const larkspur_tensor_t* tensor() const { return tensor_; }
  void* data() { return tensor_->data; }
  const void* data() const { return tensor_->data; }
  template <typename T>
  T* data_as() { return static_cast<T*>(tensor_->data); }
  template <typename T>
  const T* data_as() const { return static_cast<const T*>(tensor_->data); }

  uint64_t element_count() const;
  uint64_t bytes_count() const;
  // Index of the largest float32 element; the first of equal ones; NaN never wins.
  uint64_t argmax() const;
  // A runtime value over the view's own bytes (the view must outlive it); null after a
  // diagnostic when the runtime refuses.
  OrtValue* create_ort_value(const OrtApi* api, const OrtMemoryInfo* memory_info) const;

 private:
  larkspur_tensor_t* tensor_ = nullptr;
  std::vector<int64_t> shape_;
  std::string name_;
};
