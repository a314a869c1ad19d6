/*
 * Translates between the phone's frames and typed messages. An incoming text frame is parsed into
 * a JSON tree by a handler that also notes repeated keys, then checked and read field by field
 * into one alternative of ClientMessage; the first problem found ends the work with an error that
 * carries a line and column. Outgoing messages are written by hand as JSON text, so the field
 * order is fixed. The remaining functions pick a processing mode from a "rec_start", unpack audio
 * bytes and escape text for logs. No state is kept between calls.
 */
#include "smartmic/messages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "core/json_io.h"

namespace quorril::smartmic {
namespace {

using Json = nlohmann::json;

// The order must match the alternatives of ClientMessage, because client_message_type indexes this
// table with the variant's index: RecStart is alternative 3 and so is "rec_start". The table also
// supplies the list in the "unknown variant" error.
constexpr std::array<std::string_view, 9> kTypeNames = {"mouse_move", "click",    "scroll",
                                                        "rec_start",  "rec_stop", "rec_cancel",
                                                        "key_press",  "pair",     "force_connect"};

struct Position {
  size_t line = 1;
  size_t column = 0;
};

Position position_at(std::string_view text, size_t offset) {
  Position p;
  offset = std::min(offset, text.size());
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

Error at(std::string_view text, size_t offset, const std::string& what) {
  Position p = position_at(text, offset);
  return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
}

// Builds the value and notes keys that occur twice in the top-level object.
class DomWithDuplicates {
 public:
  // `false` turns off exceptions in the wrapped parser. It writes straight into `root`, which must
  // outlive this object.
  explicit DomWithDuplicates(Json& root) : dom_(root, false) {}
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // Arrays and objects both raise the depth, so depth 1 inside key() means the root object
    // itself and not an object nested in a list.
    ++depth_;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // Only the first repeated key is kept. Parsing goes on after it, so a syntax error further
    // along is reported instead of the duplicate.
    if (depth_ == 1 && !seen_.insert(k).second && !duplicate_) duplicate_ = k;
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The error is stored and `false` stops the parse, so parse_client_message can word the
    // message itself instead of catching an exception.
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  std::optional<std::string> duplicate_;
  std::optional<size_t> error_position_;
  std::string error_text_;

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::set<std::string> seen_;
};

// The nlohmann error text without its "[json.exception.parse_error.101]" tag.
std::string plain_parse_error(const std::string& what) {
  auto close = what.find("] ");
  std::string s = close == std::string::npos ? what : what.substr(close + 2);
  return s;
}

// Typed access to the fields of the parsed object. The JSON tree holds no source positions, so
// every error points at the end of the message rather than at the field. The object and the text
// are only referred to and must outlive this reader.
class Fields {
 public:
  Fields(const Json& object, std::string_view text, size_t end)
      : object_(object), text_(text), end_(end) {}

  Result<double> number(const char* key) {
    const Json* v = find(key);
    if (!v) return at(text_, end_, fmt::format("missing field `{}`", key));
    // Integers pass as well as fractions, so 3 is read as 3.0.
    if (!v->is_number()) return wrong(*v, "f64");
    return v->get<double>();
  }
  Result<std::string> string(const char* key) {
    const Json* v = find(key);
    if (!v) return at(text_, end_, fmt::format("missing field `{}`", key));
    if (!v->is_string()) return wrong(*v, "a string");
    return v->get<std::string>();
  }
  Result<bool> flag(const char* key, bool fallback) {
    const Json* v = find(key);
    // Only an absent key takes the fallback; an explicit null is a type error here, unlike in
    // optional_string, where null and absent mean the same.
    if (!v) return fallback;
    if (!v->is_boolean()) return wrong(*v, "a boolean");
    return v->get<bool>();
  }
  Result<std::optional<std::string>> optional_string(const char* key) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong(*v, "a string");
    return std::optional<std::string>(v->get<std::string>());
  }

 private:
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  Error wrong(const Json& v, const char* expected) const {
    return at(text_, end_,
              fmt::format("invalid type: {}, expected {}", json::describe_value(v), expected));
  }

  const Json& object_;
  std::string_view text_;
  size_t end_;
};

void append_json_string(std::string& out, std::string_view s) {
  // The `replace` handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string_view client_message_type(const ClientMessage& message) {
  return kTypeNames[message.index()];
}

// Checks run in a fixed order: syntax, root type, duplicates, "type", then the fields of that
// type. Keys that a message does not use are ignored, though repeating one is still an error.
Result<ClientMessage> parse_client_message(std::string_view text) {
  Json root;
  DomWithDuplicates handler(root);
  bool parsed = Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json,
                                /*strict=*/true);
  if (!parsed) {
    size_t pos = handler.error_position_.value_or(text.size());
    // Leftover input is recognised by the library's wording, so this match depends on that text.
    // For "{}}" the parser has read 3 bytes when it fails, and the error is placed at column 2.
    if (handler.error_text_.find("expected end of input") != std::string::npos) {
      // The value was complete; the bad byte is the first one after it.
      size_t start = pos == 0 ? 0 : pos - 1;
      return at(text, start, "trailing characters");
    }
    return at(text, pos, plain_parse_error(handler.error_text_));
  }
  // One past the last byte that is not whitespace, used as the position of all later errors. A
  // trailing newline therefore does not push the error onto the next line.
  size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  if (!root.is_object()) {
    return at(text, end,
              fmt::format("invalid type: {}, expected internally tagged enum ClientMessage",
                          json::describe_value(root)));
  }
  // Has to be checked through the handler, because in the tree a later value has already replaced
  // the earlier one.
  if (handler.duplicate_)
    return at(text, end, fmt::format("duplicate field `{}`", *handler.duplicate_));
  auto type_it = root.find("type");
  if (type_it == root.end()) return at(text, end, "missing field `type`");
  if (!type_it->is_string()) {
    return at(text, end,
              fmt::format("invalid type: {}, expected variant identifier",
                          json::describe_value(*type_it)));
  }
  std::string type = type_it->get<std::string>();
  Fields f(root, text, end);
  if (type == "mouse_move") {
    // Fields are read in order and the first failure returns, so a message lacking both reports
    // `dx`.
    auto dx = f.number("dx");
    if (!dx) return std::move(dx).error();
    auto dy = f.number("dy");
    if (!dy) return std::move(dy).error();
    return ClientMessage(MouseMove{*dx, *dy});
  }
  if (type == "click") {
    auto button = f.string("button");
    if (!button) return std::move(button).error();
    return ClientMessage(Click{std::move(*button)});
  }
  if (type == "scroll") {
    auto dy = f.number("dy");
    if (!dy) return std::move(dy).error();
    return ClientMessage(Scroll{*dy});
  }
  if (type == "rec_start") {
    // The mode is kept as plain text and not validated here; mode_from_rec_start interprets it.
    auto mode = f.string("mode");
    if (!mode) return std::move(mode).error();
    auto paste = f.flag("paste", true);
    if (!paste) return std::move(paste).error();
    auto a = f.optional_string("lang_a");
    if (!a) return std::move(a).error();
    auto b = f.optional_string("lang_b");
    if (!b) return std::move(b).error();
    return ClientMessage(RecStart{std::move(*mode), *paste, std::move(*a), std::move(*b)});
  }
  if (type == "rec_stop") return ClientMessage(RecStop{});
  if (type == "rec_cancel") return ClientMessage(RecCancel{});
  if (type == "key_press") {
    auto key = f.string("key");
    if (!key) return std::move(key).error();
    return ClientMessage(KeyPress{std::move(*key)});
  }
  if (type == "pair") {
    auto token = f.string("token");
    if (!token) return std::move(token).error();
    return ClientMessage(Pair{std::move(*token)});
  }
  if (type == "force_connect") return ClientMessage(ForceConnect{});
  std::string expected = "one of ";
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", kTypeNames[i]);
  }
  return at(text, end, fmt::format("unknown variant `{}`, expected {}", type, expected));
}

// Never fails: a mode that is unknown, incomplete or malformed falls back to SmartMicStt.
SmartMicMode mode_from_rec_start(std::string_view mode, const std::optional<std::string>& lang_a,
                                 const std::optional<std::string>& lang_b) {
  if (mode == "translation") {
    if (lang_a && lang_b) return SmartMicTranslation{*lang_a, *lang_b};
    return SmartMicStt{};
  }
  constexpr std::string_view kPrefix = "llm_";
  if (mode.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = mode.substr(kPrefix.size());
    // One leading plus is dropped because std::from_chars does not accept it: "llm_+3" gives index
    // 3, while "llm_", "llm_+" and "llm_-1" fall back.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return SmartMicStt{};
    for (char c : rest) {
      if (c < '0' || c > '9') return SmartMicStt{};
    }
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Catches numbers too large for 64 bits. The index is not compared with any list here, so
    // whoever uses it must check its range.
    if (ec != std::errc() || ptr != rest.data() + rest.size()) return SmartMicStt{};
    return SmartMicLlm{value};
  }
  return SmartMicStt{};
}

std::string mode_debug(const SmartMicMode& mode) {
  if (std::holds_alternative<SmartMicStt>(mode)) return "Stt";
  if (auto* llm = std::get_if<SmartMicLlm>(&mode)) return fmt::format("Llm({})", llm->index);
  const auto& t = std::get<SmartMicTranslation>(mode);
  // dump() adds the quotes and escapes. With its default handler it throws on invalid UTF-8, so
  // the languages must be valid text.
  return fmt::format("Translation {{ lang_a: {}, lang_b: {} }}", Json(t.lang_a).dump(),
                     Json(t.lang_b).dump());
}

std::string serialize_server_message(const ServerMessage& message) {
  std::string out;
  out.reserve(128);
  // Can always start with a comma because `begin` has already written "type". Keys are copied
  // unescaped, so they must be plain literals.
  auto field = [&out](std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
  };
  auto begin = [&out](std::string_view type) {
    out += "{\"type\":\"";
    out += type;
    out += '"';
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Transcription>) {
          begin("transcription");
          field("text");
          append_json_string(out, m.text);
          // Absent optional fields are left out altogether, not sent as null.
          if (m.detected_lang) {
            field("detected_lang");
            append_json_string(out, *m.detected_lang);
          }
          if (m.translated_text) {
            field("translated_text");
            append_json_string(out, *m.translated_text);
          }
          if (m.target_lang) {
            field("target_lang");
            append_json_string(out, *m.target_lang);
          }
        } else if constexpr (std::is_same_v<T, Status>) {
          begin("status");
          field("recording");
          out += m.recording ? "true" : "false";
        } else if constexpr (std::is_same_v<T, MicLevel>) {
          begin("mic_level");
          field("level");
          // JSON cannot express infinity or not-a-number, so these are sent as 0.
          float level = std::isfinite(m.level) ? m.level : 0.0f;
          out += fmt::format("{}", level);  // shortest text that reads back as this float
        } else if constexpr (std::is_same_v<T, Modes>) {
          begin("modes");
          field("modes");
          out += '[';
          for (size_t i = 0; i < m.modes.size(); ++i) {
            if (i) out += ',';
            append_json_string(out, m.modes[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ErrorMessage>) {
          begin("error");
          field("message");
          append_json_string(out, m.message);
        } else if constexpr (std::is_same_v<T, DeviceAlreadyConnected>) {
          begin("device_already_connected");
          field("device_name");
          append_json_string(out, m.device_name);
        } else {
          // Takes whatever the branches above do not name, today just ForceDisconnect. A new
          // alternative of ServerMessage needs its own branch, or it would be sent under this
          // type.
          begin("force_disconnect");
        }
      },
      message);
  out += '}';
  return out;
}

std::optional<std::vector<int16_t>> decode_audio_frame(std::span<const uint8_t> frame) {
  if (frame.empty() || frame[0] != kAudioMarker) return std::nullopt;
  // A frame with only the marker gives an empty vector, not nullopt. Six bytes give (6 - 1) / 2 =
  // 2 samples.
  size_t n = (frame.size() - 1) / 2;
  std::vector<int16_t> samples(n);
  for (size_t i = 0; i < n; ++i) {
    uint16_t lo = frame[1 + 2 * i];
    uint16_t hi = frame[2 + 2 * i];
    // Joining the bytes by hand works on any host byte order. Bytes 34 12 (hex) give 0x1234, and
    // FF FF gives -1.
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // `unsigned char` matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as below 0x20. They are copied unchanged.
  for (unsigned char c : text) {
    // Backslashes are doubled so that a typed "\n" stays distinct from an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace quorril::smartmic
