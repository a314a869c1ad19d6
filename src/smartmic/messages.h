// The phone protocol: JSON text frames from the phone (ClientMessage), JSON
// text frames to the phone (ServerMessage), binary audio frames, and the
// processing mode that a "rec_start" selects. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace quorril::smartmic {

struct MouseMove {
  double dx = 0;
  double dy = 0;
  bool operator==(const MouseMove&) const = default;
};
struct Click {
  std::string button;
  bool operator==(const Click&) const = default;
};
struct Scroll {
  double dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct RecStart {
  std::string mode;
  bool paste = true;
  std::optional<std::string> lang_a;
  std::optional<std::string> lang_b;
  bool operator==(const RecStart&) const = default;
};
struct RecStop {
  bool operator==(const RecStop&) const = default;
};
struct RecCancel {
  bool operator==(const RecCancel&) const = default;
};
struct KeyPress {
  std::string key;
  bool operator==(const KeyPress&) const = default;
};
struct Pair {
  std::string token;
  bool operator==(const Pair&) const = default;
};
struct ForceConnect {
  bool operator==(const ForceConnect&) const = default;
};

using ClientMessage = std::variant<MouseMove, Click, Scroll, RecStart, RecStop, RecCancel, KeyPress,
                                   Pair, ForceConnect>;

// The value of "type" of a message.
std::string_view client_message_type(const ClientMessage& message);

// Reads one text frame. The error texts name the cause ("missing field `dx`",
// "duplicate field `type`", "unknown variant `x`, expected one of ...",
// "invalid type: string \"a\", expected a boolean", "trailing characters"),
// followed by " at line L column C".
Result<ClientMessage> parse_client_message(std::string_view text);

struct SmartMicStt {};
struct SmartMicLlm {
  uint64_t index = 0;
};
struct SmartMicTranslation {
  std::string lang_a;
  std::string lang_b;
};
using SmartMicMode = std::variant<SmartMicStt, SmartMicLlm, SmartMicTranslation>;

SmartMicMode mode_from_rec_start(std::string_view mode, const std::optional<std::string>& lang_a,
                                 const std::optional<std::string>& lang_b);
// "Stt", "Llm(3)", "Translation { lang_a: \"en\", lang_b: \"fr\" }".
std::string mode_debug(const SmartMicMode& mode);

struct Transcription {
  std::string text;
  std::optional<std::string> detected_lang;
  std::optional<std::string> translated_text;
  std::optional<std::string> target_lang;
};
struct Status {
  bool recording = false;
};
struct MicLevel {
  float level = 0;
};
struct Modes {
  std::vector<std::string> modes;
};
struct ErrorMessage {
  std::string message;
};
struct DeviceAlreadyConnected {
  std::string device_name;
};
struct ForceDisconnect {};

using ServerMessage = std::variant<Transcription, Status, MicLevel, Modes, ErrorMessage,
                                   DeviceAlreadyConnected, ForceDisconnect>;

// Compact JSON, "type" first, the fields in their fixed order.
std::string serialize_server_message(const ServerMessage& message);

inline constexpr uint8_t kAudioMarker = 1;

// The samples of a binary frame: nothing when the frame is empty or its first
// byte is not the audio marker; otherwise the little-endian 16-bit samples
// after it (a last odd byte is ignored).
std::optional<std::vector<int16_t>> decode_audio_frame(std::span<const uint8_t> frame);

// The text with control characters written as escapes, for log lines that
// carry text from a phone.
std::string escape_for_log(std::string_view text);

}  // namespace quorril::smartmic
