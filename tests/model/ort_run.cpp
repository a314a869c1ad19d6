// Runs one ONNX graph through ONNX Runtime for the model tools' tests.
//
//   ort_run MODEL.onnx OUT_DIR NAME:TYPE:D0xD1x...:FILE ...
//
// TYPE is f32, i32 or i64; FILE holds the raw little-endian values. Every
// output of the graph is written to OUT_DIR/<name>.bin, and one line
// "<name> <type> <d0>x<d1>..." per output goes to standard output.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds one parsed argument and owns the memory behind its tensor, so it must stay alive and
// unchanged until the run is over.
struct Input {
  std::string name;
  std::string type;
  std::vector<int64_t> shape;
  std::vector<char> bytes;
};

// Neighbouring separators give an empty part, but a trailing one adds nothing: "a::b" yields three
// parts, "a:b:" two, and empty text none.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// On failure, error is set and out may be partly filled, so the caller must not use it.
bool parse_input(const std::string& spec, Input& out, std::string& error) {
  auto parts = split(spec, ':');
  if (parts.size() != 4) {
    error = "input must be NAME:TYPE:SHAPE:FILE: " + spec;
    return false;
  }
  out.name = parts[0];
  out.type = parts[1];
  if (out.type != "f32" && out.type != "i32" && out.type != "i64") {
    error = "unknown element type " + out.type;
    return false;
  }
  // Starting at 1 makes an empty shape a scalar: "x:f32::v.bin" has four parts, no dimensions, and
  // needs one value of 4 bytes.
  size_t count = 1;
  for (const auto& d : split(parts[2], 'x')) {
    try {
      // stoll throws for text that isn't a number and for values out of range; both end up as the
      // same message.
      out.shape.push_back(std::stoll(d));
    } catch (const std::exception&) {
      error = "bad shape " + parts[2];
      return false;
    }
    count *= static_cast<size_t>(out.shape.back());
  }
  std::ifstream file(parts[3], std::ios::binary);
  if (!file) {
    error = "cannot read " + parts[3];
    return false;
  }
  out.bytes.assign(std::istreambuf_iterator<char>(file), {});
  size_t width = out.type == "i64" ? 8 : 4;
  // A 2x3 f32 input needs 6 * 4 = 24 bytes. The tensor is later built from the byte count and the
  // shape together, so the two must agree.
  if (out.bytes.size() != count * width) {
    error = "size of " + parts[3] + " does not match its shape";
    return false;
  }
  return true;
}

// The tensor borrows in.bytes instead of copying it. The element count is the byte count divided
// by the element width.
Ort::Value make_tensor(const Ort::MemoryInfo& mem, Input& in) {
  if (in.type == "f32")
    return Ort::Value::CreateTensor<float>(mem, reinterpret_cast<float*>(in.bytes.data()),
                                           in.bytes.size() / 4, in.shape.data(), in.shape.size());
  if (in.type == "i32")
    return Ort::Value::CreateTensor<int32_t>(mem, reinterpret_cast<int32_t*>(in.bytes.data()),
                                             in.bytes.size() / 4, in.shape.data(), in.shape.size());
  // Only i64 is left here, because parse_input rejects other types.
  return Ort::Value::CreateTensor<int64_t>(mem, reinterpret_cast<int64_t*>(in.bytes.data()),
                                           in.bytes.size() / 8, in.shape.data(), in.shape.size());
}

}  // namespace

// Exits with 2 for bad arguments, 1 when ONNX Runtime throws, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ort_run MODEL.onnx OUT_DIR NAME:TYPE:SHAPE:FILE...\n";
    return 2;
  }
  // Sized once and never grown, so pointers into its elements stay valid. A graph without inputs
  // gives an empty vector.
  std::vector<Input> inputs(static_cast<size_t>(argc - 3));
  for (int i = 3; i < argc; ++i) {
    std::string error;
    if (!parse_input(argv[i], inputs[static_cast<size_t>(i - 3)], error)) {
      std::cerr << error << "\n";
      return 2;
    }
  }
  try {
    // Declared before the session so that it is destroyed after it.
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "ort_run");
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
    Ort::Session session(env, argv[1], options);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (auto& in : inputs) {
      values.push_back(make_tensor(mem, in));
      names.push_back(in.name.c_str());
    }
    Ort::AllocatorWithDefaultOptions alloc;
    // The allocated name is freed at the end of the statement that fetches it, so a copy is kept.
    std::vector<std::string> out_names;
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
      out_names.push_back(session.GetOutputNameAllocated(i, alloc).get());
    // Collected in a second pass: growing out_names could move its strings and leave earlier
    // pointers dangling.
    std::vector<const char*> out_ptrs;
    for (const auto& n : out_names) out_ptrs.push_back(n.c_str());
    // Names and values are paired by position, and results come back in the order of out_ptrs, so
    // outputs[i] belongs to out_names[i].
    auto outputs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(),
                               out_ptrs.data(), out_ptrs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      auto info = outputs[i].GetTensorTypeAndShapeInfo();
      auto type = info.GetElementType();
      size_t width = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? 8 : 4;
      const char* tname = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT   ? "f32"
                          : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? "i64"
                          : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? "i32"
                                                                        : "other";
      std::ofstream file(std::string(argv[2]) + "/" + out_names[i] + ".bin", std::ios::binary);
      // Writes the raw values without a header; type and shape appear only on the printed line.
      file.write(static_cast<const char*>(outputs[i].GetTensorRawData()),
                 static_cast<std::streamsize>(info.GetElementCount() * width));
      std::cout << out_names[i] << " " << tname << " ";
      auto shape = info.GetShape();
      // The separator goes before every dimension but the first, so {1, 3} prints as 1x3 and a
      // scalar prints nothing.
      for (size_t d = 0; d < shape.size(); ++d) std::cout << (d ? "x" : "") << shape[d];
      std::cout << "\n";
    }
  } catch (const Ort::Exception& e) {
    std::cerr << "ONNX Runtime: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
