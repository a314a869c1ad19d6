// The error of every engine operation. Engine functions return
// quorril::Result<T>; a failure of the engine itself is an Error made here,
// whose message() is the variant's display text ("ORT error", "I/O error",
// "Model input not found: encoder_outputs", ...), whose cause (when there is
// one) is the underlying failure's own text, and whose kind() names the
// variant, so callers can tell the variants apart with engine_error_kind().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::engine {

class EngineError {
 public:
  enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape };

  // Failures of ONNX Runtime, of the file system (or invalid data read from a
  // file) and of array shapes; `detail` is the underlying error's text.
  static Error ort(std::string detail);
  static Error io(std::string detail);
  static Error shape(std::string detail);
  // Missing graph inputs and outputs, and inputs whose declared shape cannot
  // be used; `name` is the input's or output's name.
  static Error input_not_found(std::string name);
  static Error output_not_found(std::string name);
  static Error tensor_shape(std::string name);

  static std::string_view kind_name(Kind kind);
  // The variant of an Error made by this class, or nothing for other errors.
  static std::optional<Kind> kind_of(const Error& error);
  // The debug form: the variant name and the payload, e.g. `Ort("...")`.
  static std::string debug(const Error& error);
};

inline std::optional<EngineError::Kind> engine_error_kind(const Error& error) {
  return EngineError::kind_of(error);
}

}  // namespace quorril::engine
