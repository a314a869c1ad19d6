// Text frames from a phone as the strict reader takes them. What it accepts
// is a JSON object whose "type" names the variant read and whose fields are
// the values read; written back in the phone's form it reads back equal.
// What it refuses is an error value that says where, never an exception.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "smartmic/messages.h"

namespace {

using nlohmann::json;
using namespace quorril::smartmic;

// The message as the phone application writes it: "type" first, optional
// fields left out when absent.
std::string write_client_message(const ClientMessage& message) {
  json out = json::object();
  out["type"] = std::string(client_message_type(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          out["dx"] = m.dx;
          out["dy"] = m.dy;
        } else if constexpr (std::is_same_v<T, Click>) {
          out["button"] = m.button;
        } else if constexpr (std::is_same_v<T, Scroll>) {
          out["dy"] = m.dy;
        } else if constexpr (std::is_same_v<T, RecStart>) {
          out["mode"] = m.mode;
          out["paste"] = m.paste;
          if (m.lang_a) out["lang_a"] = *m.lang_a;
          if (m.lang_b) out["lang_b"] = *m.lang_b;
        } else if constexpr (std::is_same_v<T, KeyPress>) {
          out["key"] = m.key;
        } else if constexpr (std::is_same_v<T, Pair>) {
          out["token"] = m.token;
        }
      },
      message);
  return out.dump();
}

bool finite_numbers(const ClientMessage& message) {
  if (auto* m = std::get_if<MouseMove>(&message))
    return std::isfinite(m->dx) && std::isfinite(m->dy);
  if (auto* s = std::get_if<Scroll>(&message)) return std::isfinite(s->dy);
  return true;
}

bool ends_with_position(const std::string& text) {
  const auto at = text.rfind(" at line ");
  return at != std::string::npos && text.find(" column ", at) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_client_message(text);
  if (!read.ok()) {
    FUZZ_CHECK(ends_with_position(read.error().message()));
    return 0;
  }
  const ClientMessage& message = *read;
  FUZZ_CHECK(finite_numbers(message));

  // Any accepted frame is one JSON object naming the variant read.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object());
  FUZZ_CHECK(doc.contains("type") && doc["type"].is_string());
  FUZZ_CHECK(doc["type"].get<std::string>() == client_message_type(message));

  // Each field read is the document's own value; only `paste` has a default.
  const std::string written = write_client_message(message);
  const json fields = json::parse(written);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (doc.contains(it.key())) {
      FUZZ_CHECK(doc[it.key()] == it.value());
    } else {
      FUZZ_CHECK(it.key() == "paste" && it.value() == true);
    }
  }

  auto again = parse_client_message(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == message);

  if (auto* start = std::get_if<RecStart>(&message)) {
    (void)mode_debug(mode_from_rec_start(start->mode, start->lang_a, start->lang_b));
  }
  return 0;
}
