/*
 * Wraps one ONNX Runtime session behind C++ types: it builds the session from a byte buffer,
 * checks its ports against a wanted list, and runs it with checked, copied outputs. Errors from
 * the C API go through check, which turns an OrtStatus into an exception carrying the model's
 * name. The port lists given at construction fix the order of inputs and outputs for later runs.
 * Two process-wide totals collect the time spent inside the runtime; RunClock adds to them around
 * those calls, while shape checks, finite checks and copying stay outside.
 */
#include "larkspur-synthesizer/onnx_model.h"

#include <atomic>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "ort-utils/ort_api.h"
#include "ort-utils/ort_query.h"
#include "ort-utils/ort_session.h"

namespace larkspur {
namespace {

// Shared by all models, and atomic because models may run on different threads at once. RunClock's
// destructor is the one place that adds to them.
std::atomic<int64_t> g_run_nanoseconds{0};
std::atomic<int64_t> g_run_cpu_nanoseconds{0};

const OrtApi& api() {
  const OrtApi* table = ort_api();
  if (table == nullptr) throw std::runtime_error("ONNX Runtime does not serve the API version the core needs");
  return *table;
}

// Throws with ONNX Runtime's message when `status` is an error.
void check(const std::string& what, OrtStatus* status) {
  if (status == nullptr) return;
  // The text belongs to the status, so it is copied into a string before the status is released.
  const std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw std::runtime_error(what + ": " + message);
}

// The runtime environment shared by every synthesis model (made once, kept for the process).
OrtEnv* environment() {
  // A function-local static: concurrent first callers wait for one initialisation, and if creation
  // throws, nothing is stored and the next call tries again.
  static OrtEnv* const env = [] {
    OrtEnv* made = nullptr;
    check("ONNX Runtime", ort_create_env(&api(), ORT_LOGGING_LEVEL_WARNING, "LarkspurSynthesizer", &made));
    return made;
  }();
  return env;
}

const char* type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    default: return "another type";
  }
}

struct ValueDeleter {
  void operator()(OrtValue* v) const { api().ReleaseValue(v); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Checks one side of the model (inputs or outputs) against `wanted`.
void check_ports(const std::string& what, OrtSession* session, bool inputs, const std::vector<TensorPort>& wanted) {
  const OrtApi& ort = api();
  size_t count = 0;
  // The `inputs` flag picks the input or the output variant of each call, so one loop serves both
  // sides.
  check(what, inputs ? ort.SessionGetInputCount(session, &count) : ort.SessionGetOutputCount(session, &count));
  OrtAllocator* allocator = nullptr;
  check(what, ort.GetAllocatorWithDefaultOptions(&allocator));
  std::vector<bool> found(wanted.size(), false);
  for (size_t i = 0; i < count; ++i) {
    char* raw = nullptr;
    check(what, inputs ? ort.SessionGetInputName(session, i, allocator, &raw)
                       : ort.SessionGetOutputName(session, i, allocator, &raw));
    // The runtime allocated this name with `allocator`, so it is copied and then given back to the
    // same allocator.
    const std::string name = raw;
    allocator->Free(allocator, raw);
    OrtTypeInfo* info = nullptr;
    check(what, inputs ? ort.SessionGetInputTypeInfo(session, i, &info) : ort.SessionGetOutputTypeInfo(session, i, &info));
    const std::vector<int64_t> shape = ort_get_shape(&ort, info);
    const ONNXTensorElementDataType type = ort_get_type(&ort, info);
    ort.ReleaseTypeInfo(info);
    size_t k = 0;
    while (k < wanted.size() && wanted[k].name != name) ++k;
    if (k == wanted.size()) {
      // An unlisted input is fatal because run would have nothing to feed it. An unlisted output
      // is skipped, since run asks only for the outputs it names.
      if (inputs) throw std::runtime_error(what + ": the model wants an input \"" + name + "\" that the core does not have");
      continue;
    }
    if (type != wanted[k].type || shape.size() != wanted[k].rank)
      throw std::runtime_error(what + ": " + (inputs ? "input" : "output") + " \"" + name + "\" must be " +
                               type_name(wanted[k].type) + " of rank " + std::to_string(wanted[k].rank));
    found[k] = true;
  }
  // The loop above finds ports of the model that are not wanted; this one finds wanted ports the
  // model lacks.
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (!found[k])
      throw std::runtime_error(what + ": the model has no " + (inputs ? "input" : "output") + " \"" + wanted[k].name + "\"");
  }
}

}  // namespace

OnnxModel::OnnxModel(std::string what, std::vector<uint8_t> bytes, std::vector<TensorPort> inputs,
                     std::vector<TensorPort> outputs)
    : what_(std::move(what)), bytes_(std::move(bytes)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {
  const OrtApi& ort = api();
  OrtSessionOptions* options = nullptr;
  check(what_, ort.CreateSessionOptions(&options));
  // Owns the options from here on, so they are released on return and on a throw alike.
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> owned(
      options, [](OrtSessionOptions* o) { api().ReleaseSessionOptions(o); });
  ort_maybe_force_single_thread(&ort, options);
  ort_configure_ort_file_session(&ort, options);
  // The destructor does not run for an object whose constructor throws, so the session and memory
  // info are released by hand before the exception goes on.
  try {
    check(what_, ort.CreateSessionFromArray(environment(), bytes_.data(), bytes_.size(), options, &session_));
    check(what_, ort.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    check_ports(what_, session_, true, inputs_);
    check_ports(what_, session_, false, outputs_);
    // These pointers look into the strings of inputs_ and outputs_. They stay valid because
    // neither vector changes after this and the class cannot be copied; anything that edits a port
    // list must rebuild them.
    for (const TensorPort& port : inputs_) input_names_.push_back(port.name.c_str());
    for (const TensorPort& port : outputs_) output_names_.push_back(port.name.c_str());
  } catch (...) {
    if (session_) ort.ReleaseSession(session_);
    if (memory_) ort.ReleaseMemoryInfo(memory_);
    throw;
  }
}

OnnxModel::~OnnxModel() {
  // Members are destroyed after this body, so bytes_ outlives the session made from it.
  api().ReleaseSession(session_);
  api().ReleaseMemoryInfo(memory_);
}

int64_t OnnxModel::run_nanoseconds() { return g_run_nanoseconds.load(); }

int64_t OnnxModel::run_cpu_nanoseconds() { return g_run_cpu_nanoseconds.load(); }

// Each thread has its own clock, so a difference means something only between two readings on one
// thread.
int64_t thread_cpu_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Adds the wall time and the calling thread's processor time of ONNX Runtime's own calls
// (tensors, the run, releases) to the totals.
class RunClock {
 public:
  // Construction takes both readings and destruction adds the differences, so the scope of the
  // object is what gets timed. It must end on the thread that began it.
  RunClock() : wall_(std::chrono::steady_clock::now()), cpu_(thread_cpu_nanoseconds()) {}
  ~RunClock() {
    g_run_nanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_).count();
    g_run_cpu_nanoseconds += thread_cpu_nanoseconds() - cpu_;
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  int64_t cpu_;
};

// True when every value is finite. A value whose exponent field is all ones (infinity or
// NaN) sets the top bit of (exponent bits + one exponent step); the words are or-ed in blocks
// of eight, which the compiler turns into vector instructions.
bool finite_values(const float* values, size_t count) {
  using Word = uint32_t __attribute__((may_alias));
  const Word* words = reinterpret_cast<const Word*>(values);
  // Adding one exponent step carries into the top bit only from an all-ones exponent. 1.0f has the
  // exponent bits 0x3F800000 and gives 0x40000000; the largest finite exponent, 0x7F000000, gives
  // 0x7F800000; infinity, 0x7F800000, gives 0x80000000.
  constexpr uint32_t kExponent = 0x7F800000u, kStep = 0x00800000u;
  uint32_t lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (size_t k = 0; k < 8; ++k) lanes[k] |= (words[i + k] & kExponent) + kStep;
  }
  uint32_t any = 0;
  // Takes the values left after the blocks of eight: of 19 values, the last 3. With a count of 0
  // neither loop reads `values`, so it may be null.
  for (; i < count; ++i) any |= (words[i] & kExponent) + kStep;
  for (uint32_t lane : lanes) any |= lane;
  return (any & 0x80000000u) == 0;
}

void OnnxModel::run(const std::vector<Input>& inputs, uint64_t max_values, std::vector<Output>& out) const {
  const OrtApi& ort = api();
  // Keeps the values already in the entries, which is what lets a caller gather several runs in
  // one buffer.
  out.resize(outputs_.size());
  std::vector<ValuePtr> owned;
  std::vector<const OrtValue*> values;
  std::vector<OrtValue*> results(outputs_.size(), nullptr);
  {
    RunClock clock;
    for (size_t i = 0; i < inputs_.size(); ++i) {
      // Inputs pair with ports by position alone; at() throws when the caller gives fewer than the
      // model has.
      const Input& in = inputs.at(i);
      uint64_t count = 1;
      for (int64_t d : in.shape) count *= static_cast<uint64_t>(d);
      const size_t element = inputs_[i].type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? sizeof(int64_t) : sizeof(float);
      OrtValue* value = nullptr;
      // The tensor is a view over the caller's memory, not a copy, so that memory must stay alive
      // through the run. An int64 shape of [1, 12] makes 12 * 8 = 96 bytes.
      check(what_, ort.CreateTensorWithDataAsOrtValue(memory_, const_cast<void*>(in.data), count * element,
                                                       in.shape.data(), in.shape.size(), inputs_[i].type, &value));
      owned.emplace_back(value);
      values.push_back(value);
    }
    OrtStatus* status = ort.Run(session_, nullptr, input_names_.data(), values.data(), values.size(),
                                output_names_.data(), output_names_.size(), results.data());
    // Ownership is taken before the status is checked, so a failed run still releases any results
    // it made. Entries left null are fine, as unique_ptr does not call its deleter for them.
    for (OrtValue* r : results) owned.emplace_back(r);
    check(what_, status);
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const OrtValue* value = results[i];
    const std::string& name = outputs_[i].name;
    if (value == nullptr) throw std::runtime_error(what_ + ": the model gave no \"" + name + "\"");
    Output& o = out[i];
    ONNXTensorElementDataType type;
    {
      RunClock clock;
      o.shape = ort_get_value_shape(&ort, value);
      type = ort_get_value_type(&ort, value);
    }
    if (o.shape.size() != outputs_[i].rank || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error(what_ + ": output \"" + name + "\" has the wrong rank or type");
    uint64_t count = 1;
    for (int64_t d : o.shape) {
      // Dividing the limit avoids an overflowing product: with a limit of 100, a count of 30 and d
      // = 4, 100 / 4 = 25 is below 30, so it throws without computing 120. A zero dimension skips
      // the division and makes the count 0.
      if (d < 0 || (d > 0 && count > max_values / static_cast<uint64_t>(d)))
        throw std::runtime_error(what_ + ": output \"" + name + "\" is too long");
      count *= static_cast<uint64_t>(d);
    }
    if (count > max_values) throw std::runtime_error(what_ + ": output \"" + name + "\" is too long");
    void* data = nullptr;
    // For an empty output `data` stays null, and the check and insert below then touch no memory.
    if (count > 0) check(what_, ort.GetTensorMutableData(const_cast<OrtValue*>(value), &data));
    const float* floats = static_cast<const float*>(data);
    if (!finite_values(floats, count))
      throw std::runtime_error(what_ + ": output \"" + name + "\" holds values that are not finite");
    o.values.insert(o.values.end(), floats, floats + count);
  }
  // Releasing the tensors counts as runtime time too, so it is done here under a clock and not
  // left to the destructor of `owned`.
  RunClock clock;
  owned.clear();
}

std::vector<OnnxModel::Output> OnnxModel::run(const std::vector<Input>& inputs, uint64_t max_values) const {
  std::vector<Output> out;
  run(inputs, max_values, out);
  return out;
}

}  // namespace larkspur
