#include "core/utf8_path.h"

#include "core/json_io.h"

namespace quorril {

std::string path_to_display(const std::filesystem::path& path) {
  // The path's own bytes on Linux (which may be no UTF-8); converted from
  // UTF-16 on Windows.
  const std::u8string bytes = path.u8string();
  const std::string raw(bytes.begin(), bytes.end());
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t bad = 0;
    std::string_view rest(raw.data() + i, raw.size() - i);
    if (json::is_valid_utf8(rest, &bad)) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, bad));
    out.append("\xEF\xBF\xBD");
    i += bad + 1;
    // Skip continuation bytes of the same broken sequence.
    while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace quorril
