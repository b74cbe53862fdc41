// One ONNX Runtime model of a synthesis set, made from its file's bytes (kept for the life
// of the session) and checked against the tensors the core feeds and reads.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur {

struct TensorPort {
  std::string name;
  ONNXTensorElementDataType type;
  size_t rank;
};

class OnnxModel {
 public:
  // Throws std::runtime_error ("<what>: ...") when the bytes are not a model, or an input or
  // output named in `inputs`/`outputs` is missing, has another type or another rank, or the
  // model wants an input not listed.
  OnnxModel(std::string what, std::vector<uint8_t> bytes, std::vector<TensorPort> inputs,
            std::vector<TensorPort> outputs);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  // One input, over caller memory: int64 ids or float values, with its shape.
  struct Input {
    const void* data;
    std::vector<int64_t> shape;
  };
  // One float output, copied.
  struct Output {
    std::vector<int64_t> shape;
    std::vector<float> values;
  };

  // Runs with the inputs in the order given at construction and returns the outputs in
  // theirs. Throws std::runtime_error for a failed run, an output of the wrong rank or
  // shape, more than `max_values` values, or values that are not finite.
  std::vector<Output> run(const std::vector<Input>& inputs, uint64_t max_values) const;
  // The same, appending each output's values to those already in `out` (whose shapes it
  // replaces), so a caller can gather runs without copying them again.
  void run(const std::vector<Input>& inputs, uint64_t max_values, std::vector<Output>& out) const;

  // Wall time of ONNX Runtime's calls in all model runs of this process, in nanoseconds.
  static int64_t run_nanoseconds();
  // Processor time of the threads that ran them, in those calls (ONNX Runtime's own worker
  // threads not counted: run single-threaded to measure it all).
  static int64_t run_cpu_nanoseconds();

 private:
  std::string what_;
  std::vector<uint8_t> bytes_;
  std::vector<TensorPort> inputs_;
  std::vector<TensorPort> outputs_;
  std::vector<const char*> input_names_;
  std::vector<const char*> output_names_;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

// Processor time of the calling thread so far, in nanoseconds.
int64_t thread_cpu_nanoseconds();

}  // namespace larkspur
