/*
 * Checks tensor creation, the view class and the allocator handed to ONNX Runtime. The first tests
 * need no session: they pin down the refusal messages, the size limit, argmax and copying. The
 * fixture then loads the smoke model, so that views can be fed to a real run, its outputs copied
 * back and the run log read from standard error. The last tests call the allocator's functions
 * directly and inspect the header in front of a block. Standard error is captured around the calls
 * whose messages matter, and each capture is ended before the next begins.
 */
#include "ort-utils/tensor_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ort-utils/ort_allocator.h"
#include "ort-utils/ort_query.h"
#include "ort-utils/ort_session.h"
#include "ort-utils/ort_test_support.h"

namespace larkspur {
namespace {

using testing_support::must;

// Makes a tensor and returns what it wrote to standard error; frees it.
std::string create_and_capture(const std::vector<int64_t>& shape, uint32_t type, bool* made = nullptr) {
  testing::internal::CaptureStderr();
  larkspur_tensor_t* tensor = larkspur_create_tensor(shape, type, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  if (made) *made = tensor != nullptr;
  // Runs for refused shapes too, where the pointer is null.
  larkspur_free_tensor(tensor);
  return err;
}

// The shapes reach the checks in turn: no dimensions, a negative one, 2^80 elements, 2^62 elements
// of 8 bytes, and 2^31 + 1 elements of 4 bytes, a single element over the limit.
TEST(TensorView, CreationRefusesBadShapesWithALine) {
  struct Case {
    std::vector<int64_t> shape;
    uint32_t type;
    std::string line;
  } cases[] = {
      {{}, LARKSPUR_TENSOR_FLOAT32, "Shape is empty\n"},
      {{2, -3}, LARKSPUR_TENSOR_FLOAT32, "Negative tensor dimension -3\n"},
      {{1ll << 40, 1ll << 40}, LARKSPUR_TENSOR_BOOL, "Tensor element count overflows size_t\n"},
      {{1ll << 62}, LARKSPUR_TENSOR_INT64, "Tensor byte size overflows size_t\n"},
      {{(1ll << 31) + 1}, LARKSPUR_TENSOR_FLOAT32, "Tensor byte size 8589934596 exceeds maximum 8589934592\n"},
  };
  for (const Case& c : cases) {
    // Starts as true so that the expectation below fails unless the helper really reports a null
    // tensor.
    bool made = true;
    EXPECT_EQ(create_and_capture(c.shape, c.type, &made), c.line);
    EXPECT_FALSE(made) << c.line;
  }
  // 3 and 4 have no named code, 7 and 8 are the named but unsupported UINT8 and UINT16, and 12
  // lies just past BOOL. These throw instead of returning null, so no line is compared.
  for (uint32_t bad : {3u, 4u, 7u, 8u, 12u}) {
    EXPECT_THROW(larkspur_create_tensor({1}, bad, nullptr), std::runtime_error) << bad;
  }
  larkspur_free_tensor(nullptr);
}

TEST(TensorView, ZeroDimensionAndLimitSizedTensorsAreAccepted) {
  LarkspurTensorView empty({4, 0}, LARKSPUR_TENSOR_FLOAT32, nullptr, "empty");
  EXPECT_EQ(empty.bytes_count(), 0u);
  EXPECT_EQ(empty.argmax(), 0u);
  const int64_t limit[2] = {1ll << 30, 2};  // exactly 8 GiB of float32
  uint64_t bytes = 0;
  testing::internal::CaptureStderr();
  // Asks for the size alone, which tests the limit without allocating 8 GiB: 2^30 * 2 * 4 = 2^33
  // bytes.
  EXPECT_TRUE(tensor_byte_size(limit, 2, LARKSPUR_TENSOR_FLOAT32, &bytes));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bytes, kLarkspurMaxTensorBytes);
}

// The NaN cases differ by position. At index 1 it loses every comparison and 2.0 wins at index 2;
// at index 0 it is the starting best and nothing compares greater, so the answer is 0 despite the
// 10.0.
TEST(TensorView, ArgmaxTakesFirstLargestAndIgnoresNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    uint64_t index;
  } cases[] = {
      {{3.0f, 7.0f, 7.0f, 1.0f}, 1},
      {{5.0f}, 0},
      {{1.0f, nan, 2.0f}, 2},
      {{nan, 9.0f, 10.0f}, 0},
      {{-3.0f, -1.0f, -2.0f}, 1},
  };
  for (const Case& c : cases) {
    LarkspurTensorView view({1, static_cast<int64_t>(c.values.size())}, LARKSPUR_TENSOR_FLOAT32, c.values.data(), "logits");
    EXPECT_EQ(view.argmax(), c.index);
  }
  const int64_t ids[2] = {1, 2};
  LarkspurTensorView ints({2}, LARKSPUR_TENSOR_INT64, ids, "ids");
  try {
    ints.argmax();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tensor is not float32");
  }
}

TEST(TensorView, CopyIsNamedAndIndependent) {
  const float values[2] = {1.0f, 2.0f};
  LarkspurTensorView first({2}, LARKSPUR_TENSOR_FLOAT32, values, "encoder_out");
  LarkspurTensorView copy(first);
  EXPECT_EQ(copy.name(), "constructor copy of encoder_out");
  EXPECT_EQ(copy.shape(), first.shape());
  // Writing through the copy and then reading the original shows that the two buffers are
  // separate.
  copy.data_as<float>()[0] = 9.0f;
  EXPECT_EQ(first.data_as<float>()[0], 1.0f);
  EXPECT_EQ(copy.data_as<float>()[1], 2.0f);
  EXPECT_EQ(first.element_count(), 2u);
  EXPECT_EQ(first.bytes_count(), 8u);
}

TEST(TensorView, FailedCreationThrowsFromTheConstructor) {
  // Holds back the refusal lines of both constructions; the captured text is dropped, as only the
  // exceptions matter here.
  testing::internal::CaptureStderr();
  EXPECT_THROW(LarkspurTensorView({}, LARKSPUR_TENSOR_FLOAT32, nullptr, "x"), std::runtime_error);
  EXPECT_THROW(LarkspurTensorView({-1}, LARKSPUR_TENSOR_FLOAT32, nullptr, "x"), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

// The smoke model mapped from its ORT file, and CPU memory information.
class TensorViewWithRuntime : public testing::Test {
 protected:
  // The options must exist and be configured before the session is made from them. If the last
  // step fails, googletest skips the test body but still calls TearDown.
  void SetUp() override {
    must(api_->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_));
    must(api_->CreateSessionOptions(&options_));
    ort_configure_ort_file_session(api_, options_);
    ASSERT_EQ(ort_session_from_path(api_, testing_support::shared_env(), options_,
                                    testing_support::smoke_path().c_str(), &session_, &mapped_, &length_),
              0);
  }
  void TearDown() override {
    // session_ is still null when SetUp could not load the model. The session goes before the
    // mapping it was loaded from.
    if (session_) api_->ReleaseSession(session_);
    ort_unmap_model(mapped_, length_);
    api_->ReleaseSessionOptions(options_);
    api_->ReleaseMemoryInfo(memory_);
  }
  const OrtApi* api_ = ort_api();
  OrtMemoryInfo* memory_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  void* mapped_ = nullptr;
  size_t length_ = 0;
};

TEST_F(TensorViewWithRuntime, ViewsFeedTheSmokeModelAndCopyItsOutputs) {
  OrtSession* session = session_;
  // -1 marks a dimension the model leaves open, which is why x can be fed with length 4 and ids
  // with length 3.
  EXPECT_EQ(ort_get_input_shape(api_, session, 0), (std::vector<int64_t>{1, -1}));
  EXPECT_EQ(ort_get_input_type(api_, session, 1), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);

  const float x[4] = {0.0f, 1.0f, 2.0f, -0.5f};
  const int64_t ids[3] = {1, 2, 3};
  LarkspurTensorView x_view({1, 4}, LARKSPUR_TENSOR_FLOAT32, x, "x");
  LarkspurTensorView ids_view({1, 3}, LARKSPUR_TENSOR_INT64, ids, "ids");
  // These values borrow the bytes of x_view and ids_view, so both views must live until the values
  // are released at the end of the test.
  const OrtValue* inputs[2] = {x_view.create_ort_value(api_, memory_), ids_view.create_ort_value(api_, memory_)};
  const char* input_names[2] = {"x", "ids"};
  const char* output_names[2] = {"y", "count"};
  // Null entries leave the allocation of the outputs to the runtime; the test then owns them and
  // releases them below.
  OrtValue* outputs[2] = {};
  testing::internal::CaptureStderr();
  must(ort_run(api_, session, input_names, inputs, 2, output_names, 2, outputs, "smoke", true));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ort_run(): ORT Run smoke took "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms for inputs:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ort_run(): x = [1, 4]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ort_run(): ids = [1, 3]\n"), std::string::npos) << err;

  // Both views copy their bytes, so they do not depend on the output values afterwards.
  LarkspurTensorView y(api_, outputs[0], "y");
  LarkspurTensorView count(api_, outputs[1], "count");
  EXPECT_EQ(y.shape(), (std::vector<int64_t>{1, 4}));
  // The input at this index is -0.5, yet 0 is expected. The largest output is at index 2, where x
  // holds 2.0, and the expected count of 6 equals 1 + 2 + 3, the ids fed in.
  EXPECT_FLOAT_EQ(y.data_as<float>()[3], 0.0f);
  EXPECT_EQ(y.argmax(), 2u);
  EXPECT_EQ(count.shape(), (std::vector<int64_t>{1}));
  EXPECT_EQ(count.data_as<int64_t>()[0], 6);

  // Names the runtime allocates come back through the tagged allocator.
  LarkspurOrtAllocator allocator(memory_);
  char* name = nullptr;
  must(api_->SessionGetOutputName(session, 1, &allocator, &name));
  EXPECT_STREQ(name, "count");
  EXPECT_EQ(allocator.live_blocks.size(), 1u);
  // The name must go back to the allocator that supplied it; live_blocks shrinks from one entry to
  // none.
  allocator.Free(&allocator, name);
  EXPECT_TRUE(allocator.live_blocks.empty());

  for (OrtValue* v : outputs) api_->ReleaseValue(v);
  for (const OrtValue* v : inputs) api_->ReleaseValue(const_cast<OrtValue*>(v));
}

TEST_F(TensorViewWithRuntime, RunLogWithoutInputsIsTheTimingLineAlone) {
  const char* output_names[1] = {"y"};
  OrtValue* outputs[1] = {};
  testing::internal::CaptureStderr();
  // The run is refused for want of inputs, but the timing line is still expected, so logging must
  // not depend on success. The returned status belongs to the caller.
  OrtStatus* status = ort_run(api_, session_, nullptr, nullptr, 0, output_names, 1, outputs, "empty", true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, nullptr);  // the model needs its inputs
  api_->ReleaseStatus(status);
  size_t lines = 0;
  // Counts occurrences of the prefix as log lines; restarting at at + 1 keeps find from returning
  // the same match forever.
  for (size_t at = err.find("Thread "); at != std::string::npos; at = err.find("Thread ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("ORT Run empty took "), std::string::npos);
}

// The two types are refused at different points with the same message. UINT8 maps to its own code
// and is rejected when the byte size is computed; INT8 has no mapping and is rejected at once.
TEST_F(TensorViewWithRuntime, UnsupportedRuntimeTypesAreRefused) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  int8_t signed_bytes[4] = {1, 2, 3, 4};
  const int64_t shape[1] = {4};
  struct Case {
    void* data;
    ONNXTensorElementDataType type;
  } cases[] = {{bytes, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8}, {signed_bytes, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8}};
  for (const Case& c : cases) {
    OrtValue* value = nullptr;
    // The 4 is a byte length and matches the four elements only because both types are one byte
    // wide.
    must(api_->CreateTensorWithDataAsOrtValue(memory_, c.data, 4, shape, 1, c.type, &value));
    try {
      LarkspurTensorView view(api_, value, "bytes");
      ADD_FAILURE() << c.type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported tensor type");
    }
    // Reached after the exception as well: the view's constructor does not take over the value.
    api_->ReleaseValue(value);
  }
}

TEST(OrtAllocator, BlocksCarryATaggedHeader) {
  LarkspurOrtAllocator allocator(nullptr);
  // The total is shared by all allocators of the process, so the test compares against this
  // starting figure and not against zero.
  const uint64_t before = LarkspurOrtAllocator::live_bytes_total();
  auto* p = static_cast<uint8_t*>(allocator.Alloc(&allocator, 10));
  ASSERT_NE(p, nullptr);
  uint64_t total = 0;
  uint32_t tag = 0;
  // The header occupies the 32 bytes before the returned pointer, with the total size at its start
  // and the tag 8 bytes in. A request for 10 bytes therefore records 10 + 32 = 42, while
  // live_blocks keeps the 10 asked for.
  std::memcpy(&total, p - 32, 8);
  std::memcpy(&tag, p - 24, 4);
  EXPECT_EQ(total, 42u);
  EXPECT_EQ(tag, 0x71a3beefu);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(allocator.live_blocks.at(p), 10u);
  EXPECT_EQ(LarkspurOrtAllocator::live_bytes_total(), before + 42);

  // A reserved block is left out of live_blocks but is released through the same Free, after which
  // the byte total must be back at its start.
  void* reserved = allocator.Reserve(&allocator, 5);
  EXPECT_EQ(allocator.live_blocks.count(reserved), 0u);
  allocator.Free(&allocator, reserved);
  allocator.Free(&allocator, p);
  allocator.Free(&allocator, nullptr);
  EXPECT_EQ(LarkspurOrtAllocator::live_bytes_total(), before);
  EXPECT_TRUE(allocator.live_blocks.empty());

  // A non-null marker that is never dereferenced; it proves that GetStats itself writes the null.
  OrtKeyValuePairs* stats = reinterpret_cast<OrtKeyValuePairs*>(1);
  EXPECT_EQ(allocator.GetStats(&allocator, &stats), nullptr);
  EXPECT_EQ(stats, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(allocator.Info(&allocator), nullptr);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the line open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("LarkspurInfo: ", 0), 0u);
}

TEST(OrtAllocator, UntaggedBlockIsLeftAloneAndForgotten) {
  LarkspurOrtAllocator allocator(nullptr);
  alignas(8) uint8_t foreign[64] = {};
  const uint32_t wrong = 0xdeadbeef;
  // Treating foreign + 32 as the payload puts the tag at offset 8, that is 24 bytes before it, as
  // in a real block.
  std::memcpy(foreign + 8, &wrong, 4);
  uint8_t* address = foreign + 32;
  allocator.live_blocks[address] = 32;
  testing::internal::CaptureStderr();
  // The block lies on the stack, so Free must not hand it to the heap. It has to notice the wrong
  // tag, report it and still drop the entry from live_blocks.
  allocator.Free(&allocator, address);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("debug_alloc_get_size(): Error: debug_alloc_get_size: Invalid magic number: got 0xdeadbeef, "
                     "expected 0x71a3beef\n"),
            std::string::npos)
      << err;
  // The expected text stops after the file name and colon, so edits that move the reporting line
  // do not break the test.
  EXPECT_NE(err.find("debug_free(): Error: DEBUG_FREE: Invalid magic number: got 0xdeadbeef, expected 0x71a3beef at "
                     "ort_allocator.cpp:"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" LarkspurFree\n"), std::string::npos) << err;
  EXPECT_TRUE(allocator.live_blocks.empty());
}

}  // namespace
}  // namespace larkspur
