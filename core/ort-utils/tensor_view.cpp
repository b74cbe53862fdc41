/*
 * Builds typed tensors in heap memory and converts between them and ONNX Runtime values. A shape
 * and type code pass through tensor_byte_size before the buffer is allocated, so a finished tensor
 * has a non-empty shape, no negative dimension and a size within the limit. LarkspurTensorView
 * owns one such tensor, and its other methods rely on those checks. Bytes coming from the runtime
 * are copied in, while a value made for the runtime borrows the view's buffer. A bad shape yields
 * null from larkspur_create_tensor and an exception from the constructors; an unsupported type
 * throws from both.
 */
#include "ort-utils/tensor_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"
#include "ort-utils/ort_query.h"

namespace larkspur {

// UINT8 and UINT16 have codes but no case here, so they yield 0 like an unknown code, and
// tensor_byte_size turns that 0 into an exception.
size_t tensor_element_size(uint32_t element_type) {
  switch (element_type) {
    case LARKSPUR_TENSOR_FLOAT16: return 2;
    case LARKSPUR_TENSOR_FLOAT32: return 4;
    case LARKSPUR_TENSOR_FLOAT64: return 8;
    case LARKSPUR_TENSOR_INT32: return 4;
    case LARKSPUR_TENSOR_INT64: return 8;
    case LARKSPUR_TENSOR_UINT32: return 4;
    case LARKSPUR_TENSOR_UINT64: return 8;
    case LARKSPUR_TENSOR_BOOL: return 1;
    default: return 0;
  }
}

ONNXTensorElementDataType tensor_ort_type(uint32_t element_type) {
  switch (element_type) {
    case LARKSPUR_TENSOR_FLOAT16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case LARKSPUR_TENSOR_FLOAT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case LARKSPUR_TENSOR_FLOAT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case LARKSPUR_TENSOR_INT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case LARKSPUR_TENSOR_INT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case LARKSPUR_TENSOR_UINT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
    case LARKSPUR_TENSOR_UINT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
    case LARKSPUR_TENSOR_BOOL: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    default: throw std::runtime_error("Unsupported tensor type");
  }
}

bool tensor_byte_size(const int64_t* dims, size_t dim_count, uint32_t element_type, uint64_t* bytes) {
  const size_t element_size = tensor_element_size(element_type);
  if (element_type > LARKSPUR_TENSOR_BOOL || element_size == 0) throw std::runtime_error("Unsupported tensor type");
  uint64_t elements = 1;
  for (size_t i = 0; i < dim_count; ++i) {
    if (dims[i] < 0) {
      std::fprintf(stderr, "Negative tensor dimension %lld\n", static_cast<long long>(dims[i]));
      return false;
    }
    const uint64_t d = static_cast<uint64_t>(dims[i]);
    // Dividing first detects the overflow before the multiplication could wrap. For {2^40, 2^40}
    // the second step compares 2^40 with max / 2^40 = 2^24 - 1 and refuses. The d != 0 test avoids
    // dividing by zero; a zero dimension makes the count 0, but later dimensions are still checked
    // for their sign.
    if (d != 0 && elements > std::numeric_limits<uint64_t>::max() / d) {
      std::fprintf(stderr, "Tensor element count overflows size_t\n");
      return false;
    }
    elements *= d;
  }
  // The count may fit while the bytes do not: 2^62 int64 elements pass the loop, but 2^62 * 8 is
  // 2^65.
  if (elements > std::numeric_limits<uint64_t>::max() / element_size) {
    std::fprintf(stderr, "Tensor byte size overflows size_t\n");
    return false;
  }
  *bytes = elements * element_size;
  // The limit itself is allowed: 2^31 float32 elements make 8589934592 bytes and pass, one more
  // makes 8589934596 and is refused. The output is already written by then, so callers must go by
  // the return value.
  if (*bytes > kLarkspurMaxTensorBytes) {
    std::fprintf(stderr, "Tensor byte size %zu exceeds maximum %llu\n", static_cast<size_t>(*bytes),
                 static_cast<unsigned long long>(kLarkspurMaxTensorBytes));
    return false;
  }
  return true;
}

namespace {

// Runtime element type to code; UINT8 and UINT16 map to their unsupported codes.
uint32_t code_of_ort_type(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return LARKSPUR_TENSOR_FLOAT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return LARKSPUR_TENSOR_UINT8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return LARKSPUR_TENSOR_UINT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return LARKSPUR_TENSOR_INT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return LARKSPUR_TENSOR_INT64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return LARKSPUR_TENSOR_BOOL;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return LARKSPUR_TENSOR_FLOAT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return LARKSPUR_TENSOR_FLOAT64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return LARKSPUR_TENSOR_UINT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return LARKSPUR_TENSOR_UINT64;
    default: throw std::runtime_error("Unsupported tensor type");
  }
}

larkspur_tensor_t* make_tensor(const int64_t* dims, size_t dim_count, uint32_t element_type, const void* data) {
  // Comes before the type check, so an empty shape returns null even with an unsupported code,
  // where a non-empty shape would throw.
  if (dim_count == 0) {
    std::fprintf(stderr, "Shape is empty\n");
    return nullptr;
  }
  uint64_t bytes = 0;
  if (!tensor_byte_size(dims, dim_count, element_type, &bytes)) return nullptr;
  auto* tensor = static_cast<larkspur_tensor_t*>(std::calloc(1, sizeof(larkspur_tensor_t)));
  if (tensor == nullptr) return nullptr;
  tensor->element_type = element_type;
  tensor->dim_count = dim_count;
  tensor->dims = static_cast<int64_t*>(std::malloc(dim_count * sizeof(int64_t)));
  // calloc(0) may return null or a unique pointer; one byte keeps "null" meaning failure.
  tensor->data = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  // Either allocation may have failed alone. larkspur_free_tensor accepts the half-built record
  // because free ignores null.
  if (tensor->dims == nullptr || tensor->data == nullptr) {
    std::fprintf(stderr, "Failed to allocate %zu bytes for tensor data\n", static_cast<size_t>(bytes));
    larkspur_free_tensor(tensor);
    return nullptr;
  }
  std::memcpy(tensor->dims, dims, dim_count * sizeof(int64_t));
  if (data != nullptr && bytes != 0) std::memcpy(tensor->data, data, static_cast<size_t>(bytes));
  return tensor;
}

}  // namespace
}  // namespace larkspur

extern "C" void larkspur_free_tensor(larkspur_tensor_t* tensor) {
  if (tensor == nullptr) return;
  std::free(tensor->dims);
  std::free(tensor->data);
  std::free(tensor);
}

larkspur_tensor_t* larkspur_create_tensor(const std::vector<int64_t>& shape, uint32_t element_type, const void* data) {
  return larkspur::make_tensor(shape.data(), shape.size(), element_type, data);
}

// The bytes behind data are copied and stay the caller's; there must be at least as many as shape
// and element_type imply. The destructor does not run after a throw here, which leaks nothing
// because tensor_ is then null.
LarkspurTensorView::LarkspurTensorView(std::vector<int64_t> shape, uint32_t element_type, const void* data,
                                       std::string name)
    : shape_(std::move(shape)), name_(std::move(name)) {
  tensor_ = larkspur_create_tensor(shape_, element_type, data);
  if (tensor_ == nullptr) throw std::runtime_error("Failed to create larkspur tensor '" + name_ + "'");
}

// Makes a second buffer, so writes to one view do not reach the other. The name prefix accumulates
// when a copy is copied again.
LarkspurTensorView::LarkspurTensorView(const LarkspurTensorView& other)
    : shape_(other.shape_), name_("constructor copy of " + other.name_) {
  tensor_ = larkspur_create_tensor(shape_, other.element_type(), other.data());
  if (tensor_ == nullptr) throw std::runtime_error("Failed to create larkspur tensor '" + name_ + "'");
}

LarkspurTensorView::LarkspurTensorView(const OrtApi* api, const OrtValue* value, std::string name)
    : name_(std::move(name)) {
  const std::vector<int64_t> shape = larkspur::ort_get_value_shape(api, value);
  if (shape.empty()) std::fprintf(stderr, "Shape is empty\n");
  // Runs even for an empty shape, so a type without a mapping throws its own message before the
  // creation error below. UINT8 and UINT16 get through here and are refused in tensor_byte_size.
  const uint32_t code = larkspur::code_of_ort_type(larkspur::ort_get_value_type(api, value));
  if (!shape.empty()) {
    void* source = nullptr;
    if (OrtStatus* status = api->GetTensorMutableData(const_cast<OrtValue*>(value), &source)) {
      larkspur::write_diagnostic(__FILE__, __LINE__, "larkspur_tensor_from_ort_tensor", "ORT Error: %s",
                                 api->GetErrorMessage(status));
      api->ReleaseStatus(status);
      source = nullptr;
    }
    tensor_ = larkspur_create_tensor(shape, code, source);
  }
  // A runtime scalar has no dimensions, so it skips creation above and ends here.
  if (tensor_ == nullptr) throw std::runtime_error("Failed to create larkspur tensor '" + name_ + "' from ort tensor");
  shape_.assign(tensor_->dims, tensor_->dims + tensor_->dim_count);
}

LarkspurTensorView::~LarkspurTensorView() { larkspur_free_tensor(tensor_); }

uint64_t LarkspurTensorView::element_count() const {
  uint64_t count = 1;
  // The product cannot wrap, because the constructors admit only shapes whose byte size was
  // checked. {4, 0} gives 0.
  for (int64_t d : shape_) count *= static_cast<uint64_t>(d);
  return count;
}

uint64_t LarkspurTensorView::bytes_count() const {
  const size_t size = larkspur::tensor_element_size(tensor_->element_type);
  if (size == 0) throw std::runtime_error("Unsupported tensor type");
  return element_count() * size;
}

uint64_t LarkspurTensorView::argmax() const {
  if (tensor_->element_type != LARKSPUR_TENSOR_FLOAT32) throw std::runtime_error("Tensor is not float32");
  const uint64_t count = element_count();
  if (count < 2) return 0;
  const float* values = static_cast<const float*>(tensor_->data);
  uint64_t best = 0;
  for (uint64_t i = 1; i < count; ++i) {
    // The strict comparison keeps the first of equal values: {3, 7, 7, 1} gives 1. Comparisons
    // with NaN are false, so {1, NaN, 2} gives 2, while a NaN at index 0 is never displaced and
    // gives 0.
    if (values[i] > values[best]) best = i;
  }
  return best;
}

OrtValue* LarkspurTensorView::create_ort_value(const OrtApi* api, const OrtMemoryInfo* memory_info) const {
  const ONNXTensorElementDataType type = larkspur::tensor_ort_type(tensor_->element_type);
  OrtValue* value = nullptr;
  // The runtime wraps this buffer without copying, so memory_info has to describe CPU memory, and
  // writes through the value change the view. The caller releases the value; the buffer stays with
  // the view.
  if (OrtStatus* status = api->CreateTensorWithDataAsOrtValue(memory_info, tensor_->data, bytes_count(),
                                                              shape_.data(), shape_.size(), type, &value)) {
    LARKSPUR_LOG("ORT Error: %s", api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return nullptr;
  }
  return value;
}
