/*
 * Wraps the ONNX Runtime C API in owning handles and Result values. Opening a session obtains the
 * process-wide API table and environment, applies the options, loads the graph and records what
 * its inputs and outputs look like; running it returns owned values that the typed views can then
 * read. Status pointers are turned into errors by check(), which also releases them. The table,
 * the environment and the CPU memory description are created on first use and shared from then on.
 */
#include "engine/ort.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "core/log.h"
#include "engine/error.h"
#include "platform/process_environment.h"

namespace quorril::engine::ort {
namespace {

constexpr const char* kTarget = "quorril_lib::engine::engine";
// ONNX Runtime's own messages; the shell limits this target to warnings.
constexpr const char* kOrtTarget = "ort";

const OrtApi* load_api() {
  const OrtApiBase* base = OrtGetApiBase();
  return base ? base->GetApi(kApiVersion) : nullptr;
}

Error no_api() {
  return EngineError::ort(fmt::format("ONNX Runtime does not provide API version {}", kApiVersion));
}

// Called by ONNX Runtime for its log messages. The category is not forwarded; the log id, code
// location and message are.
void ORT_API_CALL log_callback(void*, OrtLoggingLevel severity, const char* category,
                               const char* logid, const char* code_location, const char* message) {
  // Trace also covers a severity that is not listed in the switch.
  log::Level level = log::Level::Trace;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      level = log::Level::Trace;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      level = log::Level::Info;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      level = log::Level::Warn;
      break;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL:
      level = log::Level::Error;
      break;
  }
  // fmt does not accept a null C string, so each printed pointer falls back to an empty one.
  QLOG(level, kOrtTarget, "{} [{}] {}", logid ? logid : "", code_location ? code_location : "",
       message ? message : "");
}

struct EnvHolder {
  std::mutex mu;
  OrtEnv* env = nullptr;  // lives until the process ends
};

EnvHolder& env_holder() {
  // Allocated and never deleted, so the mutex and the environment stay usable while static objects
  // are destroyed at exit.
  static EnvHolder* h = new EnvHolder();
  return *h;
}

// The process's environment, created by the first caller under the lock.
Result<OrtEnv*> environment() {
  const OrtApi* a = api();
  if (!a) return no_api();
  EnvHolder& h = env_holder();
  // Held through the whole creation, so a concurrent first caller waits and then gets the same
  // environment. After a failure env is still null, and the next call tries again.
  std::lock_guard lock(h.mu);
  if (h.env) return h.env;
  // With telemetry events off, ONNX Runtime still keeps a device identifier
  // and a small database under ~/.cache unless this variable is set. Nothing
  // of a local tool should leave such traces.
  if (!platform::set_environment_default("ORT_DISABLE_TELEMETRY", "1")) {
    QLOG_WARN(kTarget, "Failed to set ORT_DISABLE_TELEMETRY");
  }
  OrtEnv* env = nullptr;
  // The environment lets every severity through to the callback, which leaves the filtering to the
  // log target.
  auto st = check(a->CreateEnvWithCustomLogger(log_callback, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                               "default", &env));
  if (!st) return std::move(st).error();
  // Transcription runs entirely on this machine: nothing is reported anywhere.
  auto tel = check(a->DisableTelemetryEvents(env));
  // Not fatal: the environment is usable, so it is still stored and returned.
  if (!tel) QLOG_WARN(kTarget, "Failed to disable ONNX Runtime telemetry: {}", tel.error().full());
  h.env = env;
  return env;
}

// Computed once and kept for the process. A failure is remembered as null too, so callers must
// check the result.
const OrtMemoryInfo* cpu_memory() {
  static const OrtMemoryInfo* info = [] {
    OrtMemoryInfo* m = nullptr;
    const OrtApi* a = api();
    if (a) {
      OrtStatus* st = a->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m);
      if (st) {
        // This status does not go through check(), so it has to be released by hand.
        a->ReleaseStatus(st);
        m = nullptr;
      }
    }
    return m;
  }();
  return info;
}

std::string element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      // An unlisted type prints as its enum number, so messages about it can still be told apart.
      return fmt::format("type{}", static_cast<int>(t));
  }
}

// The deleters use api() without a null check: an object to release can only have come from a
// loaded table.
struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* p) const { api()->ReleaseTypeInfo(p); }
};
struct ShapeInfoDeleter {
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api()->ReleaseTensorTypeAndShapeInfo(p); }
};
struct OptionsDeleter {
  void operator()(OrtSessionOptions* p) const { api()->ReleaseSessionOptions(p); }
};

// Describes one input or output by its index. The caller must already have made sure that the API
// table is available. A value that is not a tensor is no error: it comes back with is_tensor
// false.
Result<ValueInfo> describe(const OrtSession* s, size_t index, bool input) {
  const OrtApi* a = api();
  OrtAllocator* alloc = nullptr;
  auto st = check(a->GetAllocatorWithDefaultOptions(&alloc));
  if (!st) return std::move(st).error();
  char* name = nullptr;
  st = check(input ? a->SessionGetInputName(s, index, alloc, &name)
                   : a->SessionGetOutputName(s, index, alloc, &name));
  if (!st) return std::move(st).error();
  ValueInfo info;
  info.name = name;
  // The name was allocated by ONNX Runtime's allocator and must go back to it. info.name already
  // holds a copy, so a failure to free only has its own status released.
  if (OrtStatus* freed = a->AllocatorFree(alloc, name)) a->ReleaseStatus(freed);

  OrtTypeInfo* raw = nullptr;
  st = check(input ? a->SessionGetInputTypeInfo(s, index, &raw)
                   : a->SessionGetOutputTypeInfo(s, index, &raw));
  if (!st) return std::move(st).error();
  // Owned from here on, so every early return below releases it.
  std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> type(raw);
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  st = check(a->GetOnnxTypeFromTypeInfo(type.get(), &onnx_type));
  if (!st) return std::move(st).error();
  if (onnx_type != ONNX_TYPE_TENSOR) {
    info.type_text = fmt::format("onnx_type{}", static_cast<int>(onnx_type));
    return info;
  }
  // Borrowed from type: it must not be released separately and is valid only while type lives.
  const OrtTensorTypeAndShapeInfo* tinfo = nullptr;
  st = check(a->CastTypeInfoToTensorInfo(type.get(), &tinfo));
  if (!st) return std::move(st).error();
  if (!tinfo) return info;
  info.is_tensor = true;
  st = check(a->GetTensorElementType(tinfo, &info.element_type));
  if (!st) return std::move(st).error();
  size_t rank = 0;
  st = check(a->GetDimensionsCount(tinfo, &rank));
  if (!st) return std::move(st).error();
  // The C API fills a buffer of the caller's size, so the rank is asked for first. A scalar has
  // rank 0 and leaves dims empty.
  info.dims.resize(rank);
  st = check(a->GetDimensions(tinfo, info.dims.data(), rank));
  if (!st) return std::move(st).error();
  info.type_text =
      fmt::format("tensor({}){}", element_type_name(info.element_type), dims_text(info.dims));
  return info;
}

// Wraps the caller's buffer without copying it. The byte length comes from the shape alone, so the
// buffer must hold that many elements: a float tensor of shape {1, 80, 100} needs 8000 elements,
// 32000 bytes. An empty shape means one element.
template <typename T>
Result<Value> make_tensor(T* data, std::span<const int64_t> shape, ONNXTensorElementDataType type) {
  const OrtApi* a = api();
  if (!a) return no_api();
  const OrtMemoryInfo* mem = cpu_memory();
  if (!mem) return EngineError::ort("CPU memory information unavailable");
  size_t count = 1;
  // A negative dimension counts as 0 here, because the cast to size_t would turn it into a huge
  // number. The shape itself is passed on unchanged.
  for (int64_t d : shape) count *= static_cast<size_t>(d < 0 ? 0 : d);
  // A tensor without elements may come with a null pointer, such as the data() of an empty vector.
  // This slot gives ONNX Runtime a valid address instead, with a length of 0 bytes.
  static T empty_slot{};
  OrtValue* v = nullptr;
  auto st = check(
      a->CreateTensorWithDataAsOrtValue(mem, count ? static_cast<void*>(data) : &empty_slot,
                                        count * sizeof(T), shape.data(), shape.size(), type, &v));
  if (!st) return std::move(st).error();
  return Value(v);
}

// Checks step by step that the value exists, is a tensor and has the expected element type, and
// then points into its buffer. The view copies the dimensions but borrows the data, so the value
// must outlive it.
template <typename T>
Result<TensorView<T>> view(const OrtValue* value, ONNXTensorElementDataType expected) {
  const OrtApi* a = api();
  if (!a) return no_api();
  if (!value) return EngineError::ort("missing output value");
  int is_tensor = 0;
  auto st = check(a->IsTensor(value, &is_tensor));
  if (!st) return std::move(st).error();
  if (!is_tensor) return EngineError::ort("output value is not a tensor");
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  st = check(a->GetTensorTypeAndShape(value, &raw));
  if (!st) return std::move(st).error();
  std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw);
  ONNXTensorElementDataType type{};
  st = check(a->GetTensorElementType(info.get(), &type));
  if (!st) return std::move(st).error();
  // Must come before the cast of the data pointer below, which relies on T matching the stored
  // type.
  if (type != expected) {
    return EngineError::ort(fmt::format("tensor element type is {}, expected {}",
                                        element_type_name(type), element_type_name(expected)));
  }
  TensorView<T> out;
  size_t rank = 0;
  st = check(a->GetDimensionsCount(info.get(), &rank));
  if (!st) return std::move(st).error();
  out.dims.resize(rank);
  st = check(a->GetDimensions(info.get(), out.dims.data(), rank));
  if (!st) return std::move(st).error();
  st = check(a->GetTensorShapeElementCount(info.get(), &out.count));
  if (!st) return std::move(st).error();
  void* data = nullptr;
  // The call takes a non-const value, hence the cast; the view hands the buffer out as const.
  st = check(a->GetTensorMutableData(const_cast<OrtValue*>(value), &data));
  if (!st) return std::move(st).error();
  out.data = static_cast<const T*>(data);
  // A null pointer is acceptable for an empty tensor, where there is nothing to read.
  if (!out.data && out.count > 0) return EngineError::ort("tensor has no data");
  return out;
}

}  // namespace

const OrtApi* api() {
  // Initialised once, even when several threads arrive together. A null result is kept as well and
  // is not retried.
  static const OrtApi* a = load_api();
  return a;
}

Result<void> check(OrtStatus* status) {
  if (status == nullptr) return ok();
  const OrtApi* a = api();
  // The text belongs to the status, so it is copied into msg before the status is released.
  std::string msg = a ? a->GetErrorMessage(status) : "ONNX Runtime failure";
  if (a) a->ReleaseStatus(status);
  return EngineError::ort(std::move(msg));
}

void ValueDeleter::operator()(OrtValue* v) const {
  if (v) api()->ReleaseValue(v);
}

// The index also fits the vector that run() returns, since both follow the declared order. A
// default-constructed session has no outputs and finds nothing.
std::optional<size_t> Session::output_index(std::string_view name) const {
  const auto& outs = meta_->outputs;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].name == name) return i;
  }
  return std::nullopt;
}

// Only inputs.size() is passed as the count, so input_names must have at least as many entries,
// with each name at the index of its value.
Result<std::vector<Value>> Session::run(std::span<const char* const> input_names,
                                        std::span<const OrtValue* const> inputs) const {
  const OrtApi* a = api();
  if (!a) return no_api();
  if (!session_) return EngineError::ort("session not initialised");
  const auto& names = meta_->output_names;
  // Null slots tell ONNX Runtime to allocate the outputs itself; ownership then passes to this
  // function.
  std::vector<OrtValue*> raw(names.size(), nullptr);
  auto st = check(a->Run(session_.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
                         names.data(), names.size(), raw.data()));
  std::vector<Value> out;
  out.reserve(raw.size());
  // Wrapped before the status is looked at, so outputs that were already produced are released
  // when the run failed.
  for (OrtValue* v : raw) out.emplace_back(v);
  if (!st) return std::move(st).error();
  return out;
}

// The environment has to exist before the session, and the options have to be complete before
// CreateSession reads them. The session is returned only after all inputs and outputs have been
// described; a failure on the way releases what was created.
Result<Session> Session::open(const std::filesystem::path& file, SessionPools pools) {
  const OrtApi* a = api();
  if (!a) return no_api();
  auto env = environment();
  if (!env) return std::move(env).error();

  OrtSessionOptions* raw_opts = nullptr;
  auto st = check(a->CreateSessionOptions(&raw_opts));
  if (!st) return std::move(st).error();
  std::unique_ptr<OrtSessionOptions, OptionsDeleter> opts(raw_opts);
  st = check(a->AddSessionConfigEntry(opts.get(), "session.log_severity_level", "3"));
  if (!st) return std::move(st).error();
  // Idle pool threads sleep instead of spinning: the three sessions each have
  // a pool as wide as the machine, and spinning workers take the cores from
  // the ones that work (and from everything else the user runs). The thread
  // counts stay at ONNX Runtime's defaults unless a benchmark asks otherwise.
  const char* spin = pools.spinning ? "1" : "0";
  st = check(a->AddSessionConfigEntry(opts.get(), "session.intra_op.allow_spinning", spin));
  if (!st) return std::move(st).error();
  st = check(a->AddSessionConfigEntry(opts.get(), "session.inter_op.allow_spinning", spin));
  if (!st) return std::move(st).error();
  // Zero and negative values both leave the default thread count.
  if (pools.threads > 0) {
    st = check(a->SetIntraOpNumThreads(opts.get(), pools.threads));
    if (!st) return std::move(st).error();
  }
  st = check(a->SetSessionGraphOptimizationLevel(opts.get(), ORT_ENABLE_LAYOUT));
  if (!st) return std::move(st).error();
  // The CPU execution provider is the default one; what it needs here is its
  // memory arena turned off.
  auto arena = check(a->DisableCpuMemArena(opts.get()));
  // Only logged, unlike a failure of the other options: the session also works with the arena left
  // on.
  if (!arena) {
    QLOG_WARN(kTarget, "Failed to configure the CPU execution provider: {}", arena.error().full());
  }
  st = check(a->DisableMemPattern(opts.get()));
  if (!st) return std::move(st).error();
  // Graph nodes run one after another, so parallel work happens inside a node, on the intra-op
  // threads that pools.threads sets.
  st = check(a->SetSessionExecutionMode(opts.get(), ORT_SEQUENTIAL));
  if (!st) return std::move(st).error();

  OrtSession* raw_session = nullptr;
  // The path is passed in the platform's native character type, which is what ONNX Runtime
  // expects: wide characters on Windows, bytes elsewhere.
  st = check(a->CreateSession(*env, file.c_str(), opts.get(), &raw_session));
  if (!st) return std::move(st).error();
  Session s;
  // Takes ownership before the queries below, so their early returns release the session. The last
  // copy of the Session to go runs the deleter.
  s.session_ =
      std::shared_ptr<OrtSession>(raw_session, [](OrtSession* p) { api()->ReleaseSession(p); });

  size_t n_in = 0, n_out = 0;
  st = check(a->SessionGetInputCount(raw_session, &n_in));
  if (!st) return std::move(st).error();
  st = check(a->SessionGetOutputCount(raw_session, &n_out));
  if (!st) return std::move(st).error();
  auto meta = std::make_shared<Meta>();
  for (size_t i = 0; i < n_in; ++i) {
    auto info = describe(raw_session, i, true);
    if (!info) return std::move(info).error();
    meta->inputs.push_back(std::move(*info));
  }
  for (size_t i = 0; i < n_out; ++i) {
    auto info = describe(raw_session, i, false);
    if (!info) return std::move(info).error();
    meta->outputs.push_back(std::move(*info));
  }
  // Collected only once outputs is full: a push_back that reallocates moves the strings, and
  // pointers to short names stored inside them would dangle. Moving the shared pointer afterwards
  // leaves the Meta object where it is.
  for (const auto& o : meta->outputs) meta->output_names.push_back(o.name.c_str());
  s.meta_ = std::move(meta);
  return s;
}

// These overloads tie the element type tag to the C++ pointer type, so a caller cannot pass a tag
// that disagrees with the data.
Result<Value> tensor_over(float* data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
Result<Value> tensor_over(int64_t* data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}
Result<Value> tensor_over(int32_t* data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}

// The template argument and the expected tag must name the same type, because view() compares only
// the tag.
Result<TensorView<float>> float_view(const OrtValue* value) {
  return view<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
Result<TensorView<int64_t>> int64_view(const OrtValue* value) {
  return view<int64_t>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// Dynamic axes show up as -1, and a scalar's empty shape gives "[]".
std::string dims_text(std::span<const int64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace quorril::engine::ort
