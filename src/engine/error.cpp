/*
 * Builds the engine's errors and reads them back. The factories hand a variant, a display text and
 * an optional cause to one builder, which stamps the error with a kind string made of a shared
 * prefix and the variant's name. The reverse path strips that prefix and looks the name up in the
 * same table, and the debug form is then rebuilt from the cause or the message.
 */
#include "engine/error.h"

#include <fmt/format.h>

#include <array>

namespace quorril::engine {
namespace {

// Indexed by the numeric value of Kind, so the order must match the enum: Kind::Shape is 2 and
// finds "Shape". A new variant needs its name at the same position.
constexpr std::array<std::string_view, 6> kKindNames = {
    "Ort", "Io", "Shape", "InputNotFound", "OutputNotFound", "TensorShape"};
constexpr std::string_view kKindPrefix = "engine.";

Error make(EngineError::Kind kind, std::string message, std::optional<std::string> cause) {
  Error e = cause ? Error(std::move(message), Error(std::move(*cause))) : Error(std::move(message));
  e.with_kind(std::string(kKindPrefix) + std::string(EngineError::kind_name(kind)));
  return e;
}

}  // namespace

Error EngineError::ort(std::string detail) {
  return make(Kind::Ort, "ORT error", std::move(detail));
}
Error EngineError::io(std::string detail) { return make(Kind::Io, "I/O error", std::move(detail)); }
Error EngineError::shape(std::string detail) {
  return make(Kind::Shape, "Array shape error", std::move(detail));
}
Error EngineError::input_not_found(std::string name) {
  return make(Kind::InputNotFound, fmt::format("Model input not found: {}", name), std::nullopt);
}
Error EngineError::output_not_found(std::string name) {
  return make(Kind::OutputNotFound, fmt::format("Model output not found: {}", name), std::nullopt);
}
Error EngineError::tensor_shape(std::string name) {
  return make(Kind::TensorShape, fmt::format("Failed to get tensor shape for input: {}", name),
              std::nullopt);
}

std::string_view EngineError::kind_name(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<EngineError::Kind> EngineError::kind_of(const Error& error) {
  std::string_view k = error.kind();
  // substr clamps to the length, so a kind shorter than the prefix compares unequal instead of
  // throwing.
  if (k.substr(0, kKindPrefix.size()) != kKindPrefix) return std::nullopt;
  k.remove_prefix(kKindPrefix.size());
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == k) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string EngineError::debug(const Error& error) {
  auto kind = kind_of(error);
  if (!kind) return error.full();
  std::string payload;
  switch (*kind) {
    case Kind::Ort:
    case Kind::Io:
    case Kind::Shape:
      // These variants keep a fixed message, so the detail is in the cause.
      payload = error.cause() ? error.cause()->message() : std::string();
      break;
    case Kind::InputNotFound:
    case Kind::OutputNotFound:
    case Kind::TensorShape: {
      const std::string& m = error.message();
      // The name is cut back out of the display text: "Model input not found: mel" gives "mel".
      // The factories' format strings must keep the ": " separator for this.
      auto pos = m.rfind(": ");
      payload = pos == std::string::npos ? m : m.substr(pos + 2);
      break;
    }
  }
  return fmt::format("{}(\"{}\")", kind_name(*kind), payload);
}

}  // namespace quorril::engine
