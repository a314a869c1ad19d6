# Writes a C++ source that carries files as byte arrays, with a lookup table
# by relative path and MIME type. Run with cmake -P:
#   -DOUT=<file.cpp> -DROOT=<folder> -DFILES=<a;b;...> -DNAMESPACE=<ns> -DFUNCTION=<name>
# FILES are paths relative to ROOT.
set(_mime_html "text/html; charset=utf-8")
set(_mime_htm "text/html; charset=utf-8")
set(_mime_js "text/javascript; charset=utf-8")
set(_mime_mjs "text/javascript; charset=utf-8")
set(_mime_css "text/css; charset=utf-8")
set(_mime_json "application/json")
set(_mime_svg "image/svg+xml")
set(_mime_png "image/png")
set(_mime_jpg "image/jpeg")
set(_mime_jpeg "image/jpeg")
set(_mime_gif "image/gif")
set(_mime_webp "image/webp")
set(_mime_ico "image/x-icon")
set(_mime_woff "font/woff")
set(_mime_woff2 "font/woff2")
set(_mime_ttf "font/ttf")
set(_mime_otf "font/otf")
set(_mime_txt "text/plain; charset=utf-8")
set(_mime_map "application/json")
set(_mime_wasm "application/wasm")
set(_mime_mp3 "audio/mpeg")
set(_mime_wav "audio/wav")

set(_body "")
set(_table "")
set(_i 0)
foreach(rel IN LISTS FILES)
  file(READ "${ROOT}/${rel}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
  get_filename_component(_ext "${rel}" LAST_EXT)
  string(TOLOWER "${_ext}" _ext)
  string(SUBSTRING "${_ext}" 1 -1 _ext)
  set(_mime "${_mime_${_ext}}")
  if(_mime STREQUAL "")
    set(_mime "application/octet-stream")
  endif()
  string(APPEND _body "alignas(8) const unsigned char d${_i}[] = {${_bytes}0x00};\n")
  string(APPEND _table "    {\"${rel}\", d${_i}, ${_size}, \"${_mime}\"},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_src "// Generated from ${ROOT}; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>

#include \"platform/assets.h\"

namespace ${NAMESPACE} {
namespace {
${_body}
struct Entry {
  std::string_view path;
  const unsigned char* data;
  size_t size;
  std::string_view mime;
};
const Entry kEntries[] = {
${_table}    {\"\", nullptr, 0, \"\"},
};
}  // namespace

std::optional<::quorril::platform::Asset> ${FUNCTION}(std::string_view path) {
  for (const Entry& e : kEntries) {
    if (e.data != nullptr && e.path == path) return ::quorril::platform::Asset{e.data, e.size, e.mime};
  }
  return std::nullopt;
}

size_t ${FUNCTION}_count() { return sizeof(kEntries) / sizeof(kEntries[0]) - 1; }

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUT}.tmp" "${_src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
