// Uploads to the local API: the boundary from a Content-Type and the parts of
// a multipart/form-data body. The first line of the input is the
// Content-Type, the rest the body. Every part kept is a piece of the body,
// parts come in body order, and a text part decodes to trimmed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json_io.h"
#include "http_api/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? "" : input.substr(eol + 1);

  auto boundary = http_api::multipart_boundary(content_type);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty());
  size_t kept_skipped = 0;
  auto result = http_api::parse_multipart(body, *boundary, [&](std::string_view name) {
    ++kept_skipped;
    return name != "skip";
  });
  FUZZ_CHECK(result.fields.size() <= kept_skipped);
  size_t from = 0;
  for (const auto& f : result.fields) {
    FUZZ_CHECK(f.name != "skip");
    const size_t at = body.find(f.data, from);
    FUZZ_CHECK(at != std::string_view::npos);
    from = at + f.data.size();
    const std::string text = http_api::decode_text_part(f.data, f.content_type);
    FUZZ_CHECK(json::is_valid_utf8(text));
    FUZZ_CHECK(http_api::trim_text(text) == text);
  }
  if (result.failed_in_part) FUZZ_CHECK(result.failed);
  return 0;
}
