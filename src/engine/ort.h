// Our own thin layer over the ONNX Runtime C API: the API table (requested
// once per process at version 23), the one environment of the process, owning
// handles for the C objects, inference sessions with the descriptions of
// their inputs and outputs, and tensor creation and reading. Every ONNX
// Runtime failure becomes EngineError::ort with ONNX Runtime's message.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorril::engine::ort {

inline constexpr uint32_t kApiVersion = 23;

// The API table. Null only when the loaded library does not offer version 23;
// every function below then fails with an Ort error.
const OrtApi* api();

// Converts a status (null means success) into an Ort error and releases it.
Result<void> check(OrtStatus* status);

struct ValueDeleter {
  void operator()(OrtValue* v) const;
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// The description of one graph input or output as the graph declares it.
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // -1 for a dynamic axis
  std::string type_text;      // e.g. "tensor(float)[1,-1,128]"
};

// How a session's thread pools behave. The engine opens every session with
// the defaults; benchmarks open others to compare.
struct SessionPools {
  bool spinning = false;  // idle workers spin instead of sleeping
  int threads = 0;        // intra-op threads; 0 leaves ONNX Runtime's default
};

// One inference session. Copies share the same ONNX Runtime session. Run()
// may be called from any thread, but the engine runs one session at a time.
class Session {
 public:
  Session() = default;
  const std::vector<ValueInfo>& inputs() const { return meta_->inputs; }
  const std::vector<ValueInfo>& outputs() const { return meta_->outputs; }
  // Index of the declared output with exactly this name.
  std::optional<size_t> output_index(std::string_view name) const;
  explicit operator bool() const { return session_ != nullptr; }
  // The ONNX Runtime session itself, for callers that drive the C API
  // directly (benchmarks). Owned by this object and its copies.
  OrtSession* raw() const { return session_.get(); }

  // Runs the graph with the given named inputs (in this order) and returns
  // every declared output, in the declared order.
  Result<std::vector<Value>> run(std::span<const char* const> input_names,
                                 std::span<const OrtValue* const> inputs) const;

  // Opens the graph file with the engine's pinned options.
  static Result<Session> open(const std::filesystem::path& file, SessionPools pools = {});

 private:
  struct Meta {
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
    std::vector<const char*> output_names;  // point into `outputs`, which never changes
  };
  std::shared_ptr<OrtSession> session_;
  std::shared_ptr<const Meta> meta_ = std::make_shared<const Meta>();
};

// A tensor over memory that the caller owns and keeps alive (and unchanged)
// until the value is released.
Result<Value> tensor_over(float* data, std::span<const int64_t> shape);
Result<Value> tensor_over(int64_t* data, std::span<const int64_t> shape);
Result<Value> tensor_over(int32_t* data, std::span<const int64_t> shape);

// A read view of a tensor value of the expected element type; anything else
// (another type, not a tensor) is an Ort error.
template <typename T>
struct TensorView {
  const T* data = nullptr;
  size_t count = 0;
  std::vector<int64_t> dims;
};
Result<TensorView<float>> float_view(const OrtValue* value);
Result<TensorView<int64_t>> int64_view(const OrtValue* value);

// "[1, 2, 3]"
std::string dims_text(std::span<const int64_t> dims);

}  // namespace quorril::engine::ort
