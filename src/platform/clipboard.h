// The system clipboard: text and RGBA images, read and written by whoever
// needs them (text insertion, the tray, the result panel). One backend serves
// the whole process and is registered in the application state under this
// interface.
//
// Ownership: writing hands the content to the backend, which keeps offering
// it to other applications until something else takes the clipboard over
// (the X11 backend owns the CLIPBOARD selection and answers requests from its
// own thread). Thread safety: every method may be called from any thread;
// calls are serialised inside the backend. Failure: every method reports the
// backend's error text; nothing here ends the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

struct ClipboardImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The clipboard's text. Fails when the clipboard holds no text (empty, an
  // image only) or cannot be read; an empty text offered by its owner is an
  // empty string.
  virtual Result<std::string> get_text() = 0;
  // The clipboard's image, converted to RGBA. Fails when it holds no image or
  // the image cannot be read or decoded.
  virtual Result<ClipboardImage> get_image() = 0;
  // Replaces the clipboard's content with the text (the empty text included).
  virtual Result<void> set_text(std::string_view text) = 0;
  // Replaces the clipboard's content with the image. Fails on an image whose
  // byte count is not width * height * 4.
  virtual Result<void> set_image(const ClipboardImage& image) = 0;
};

}  // namespace quorril::platform
