// The Windows clipboard. Text goes as CF_UNICODETEXT (the system offers it as
// CF_TEXT too); images as a 32-bit CF_DIB, rows bottom to top with the alpha
// channel kept, and are read from CF_DIBV5 or CF_DIB (32 bits with or without
// masks, or 24 bits).
//
// The clipboard is opened for each call and closed before it returns; when
// another program holds it open, the call tries again for about half a
// second. Calls are serialised by a mutex of the backend.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

// The clipboard open for one call.
class OpenClipboardScope {
 public:
  static Result<OpenClipboardScope> open() {
    for (int attempt = 0;; ++attempt) {
      if (OpenClipboard(nullptr)) return OpenClipboardScope();
      if (attempt == 25) {
        return Error("Failed to open the clipboard: " + windows::error_text(GetLastError()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  OpenClipboardScope(OpenClipboardScope&& other) noexcept : open_(other.open_) {
    other.open_ = false;
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(OpenClipboardScope&&) = delete;
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }

 private:
  OpenClipboardScope() = default;
  bool open_ = true;
};

// A movable global memory block holding `size` bytes from `data`; the
// clipboard owns it once SetClipboardData succeeds.
Result<HGLOBAL> global_copy(const void* data, size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return Error("Failed to allocate clipboard memory");
  void* p = GlobalLock(block);
  if (p == nullptr) {
    GlobalFree(block);
    return Error("Failed to allocate clipboard memory");
  }
  std::memcpy(p, data, size);
  GlobalUnlock(block);
  return block;
}

// Empties the clipboard and puts `size` bytes in `format`.
Result<void> replace_with(UINT format, const void* data, size_t size) {
  auto clip = OpenClipboardScope::open();
  if (!clip) return std::move(clip).error();
  if (!EmptyClipboard()) {
    return Error("Failed to empty the clipboard: " + windows::error_text(GetLastError()));
  }
  auto block = global_copy(data, size);
  if (!block) return std::move(block).error();
  if (SetClipboardData(format, *block) == nullptr) {
    const DWORD code = GetLastError();
    GlobalFree(*block);
    return Error("Failed to write the clipboard: " + windows::error_text(code));
  }
  return {};
}

// The bytes of the clipboard's `format`; the clipboard must be open.
Result<std::string> read_format(UINT format, const char* what) {
  HANDLE data = GetClipboardData(format);
  if (data == nullptr) return Error(std::string("The clipboard holds no ") + what);
  const void* p = GlobalLock(data);
  if (p == nullptr) return Error(std::string("Failed to read the clipboard's ") + what);
  std::string bytes(static_cast<const char*>(p), GlobalSize(data));
  GlobalUnlock(data);
  return bytes;
}

uint32_t shift_of(uint32_t mask) {
  if (mask == 0) return 0;
  uint32_t s = 0;
  while ((mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// A device-independent bitmap (header, optional masks or colour table,
// pixels) as RGBA rows top to bottom.
Result<ClipboardImage> decode_dib(const std::string& dib) {
  BITMAPINFOHEADER h{};
  if (dib.size() < sizeof h) return Error("The clipboard's image is truncated");
  std::memcpy(&h, dib.data(), sizeof h);
  if (h.biSize < sizeof h || h.biSize > dib.size() || h.biWidth <= 0 || h.biHeight == 0 ||
      h.biPlanes != 1) {
    return Error("The clipboard's image has an invalid header");
  }
  if (h.biBitCount != 32 && h.biBitCount != 24) {
    return Error("The clipboard's image has " + std::to_string(h.biBitCount) +
                 " bits per pixel, which is not supported");
  }
  uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};
  size_t offset = h.biSize;
  if (h.biCompression == BI_BITFIELDS && h.biBitCount == 32) {
    if (h.biSize >= sizeof(BITMAPV4HEADER)) {
      // The masks are part of a version 4 or 5 header.
      std::memcpy(masks, dib.data() + offsetof(BITMAPV4HEADER, bV4RedMask), sizeof masks);
    } else {
      if (dib.size() < offset + 12) return Error("The clipboard's image is truncated");
      std::memcpy(masks, dib.data() + offset, 12);
      offset += 12;
    }
  } else if (h.biCompression != BI_RGB) {
    return Error("The clipboard's image is compressed, which is not supported");
  }
  if (h.biClrUsed > 0 && h.biClrUsed <= 256) offset += size_t{h.biClrUsed} * 4;
  const uint64_t width = static_cast<uint64_t>(h.biWidth);
  const bool top_down = h.biHeight < 0;
  const uint64_t height = top_down ? static_cast<uint64_t>(-static_cast<int64_t>(h.biHeight))
                                   : static_cast<uint64_t>(h.biHeight);
  const uint64_t stride = (width * h.biBitCount + 31) / 32 * 4;
  if (width > 1u << 15 || height > 1u << 15 || offset + stride * height > dib.size()) {
    return Error("The clipboard's image is truncated");
  }
  ClipboardImage out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.rgba.resize(width * height * 4);
  const bool has_alpha = h.biBitCount == 32 && (h.biCompression == BI_RGB || masks[3] != 0);
  bool any_alpha = false;
  const auto* base = reinterpret_cast<const uint8_t*>(dib.data()) + offset;
  for (uint64_t y = 0; y < height; ++y) {
    const uint8_t* row = base + (top_down ? y : height - 1 - y) * stride;
    uint8_t* dst = out.rgba.data() + y * width * 4;
    for (uint64_t x = 0; x < width; ++x) {
      if (h.biBitCount == 24) {
        const uint8_t* px = row + x * 3;
        dst[x * 4 + 0] = px[2];
        dst[x * 4 + 1] = px[1];
        dst[x * 4 + 2] = px[0];
        dst[x * 4 + 3] = 255;
        continue;
      }
      uint32_t v = 0;
      std::memcpy(&v, row + x * 4, 4);
      auto channel = [&](int i) {
        return masks[i] == 0 ? uint8_t{0}
                             : static_cast<uint8_t>((v & masks[i]) >> shift_of(masks[i]));
      };
      dst[x * 4 + 0] = channel(0);
      dst[x * 4 + 1] = channel(1);
      dst[x * 4 + 2] = channel(2);
      dst[x * 4 + 3] = h.biCompression == BI_RGB ? static_cast<uint8_t>(v >> 24) : channel(3);
      any_alpha = any_alpha || dst[x * 4 + 3] != 0;
    }
  }
  // Most programs leave the fourth byte at zero: such an image is opaque.
  if (!has_alpha || !any_alpha) {
    for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  }
  return out;
}

std::string encode_dib(const ClipboardImage& image) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = static_cast<LONG>(image.width);
  h.biHeight = static_cast<LONG>(image.height);  // bottom to top
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  h.biSizeImage = image.width * image.height * 4;
  std::string out(sizeof h + h.biSizeImage, '\0');
  std::memcpy(out.data(), &h, sizeof h);
  auto* px = reinterpret_cast<uint8_t*>(out.data() + sizeof h);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.rgba.data() + size_t{image.height - 1 - y} * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x, px += 4, src += 4) {
      px[0] = src[2];
      px[1] = src[1];
      px[2] = src[0];
      px[3] = src[3];
    }
  }
  return out;
}

class Win32Clipboard final : public Clipboard {
 public:
  Result<std::string> get_text() override {
    std::lock_guard lock(mutex_);
    auto clip = OpenClipboardScope::open();
    if (!clip) return std::move(clip).error();
    auto bytes = read_format(CF_UNICODETEXT, "text");
    if (!bytes) return std::move(bytes).error();
    std::wstring_view wide(reinterpret_cast<const wchar_t*>(bytes->data()),
                           bytes->size() / sizeof(wchar_t));
    if (auto end = wide.find(L'\0'); end != std::wstring_view::npos) wide = wide.substr(0, end);
    return windows::to_utf8(wide);
  }

  Result<ClipboardImage> get_image() override {
    std::lock_guard lock(mutex_);
    auto clip = OpenClipboardScope::open();
    if (!clip) return std::move(clip).error();
    // The system converts between the two; the version 5 form carries alpha
    // masks when the writer gave them.
    const UINT format = IsClipboardFormatAvailable(CF_DIBV5) ? CF_DIBV5 : CF_DIB;
    auto bytes = read_format(format, "image");
    if (!bytes) return std::move(bytes).error();
    return decode_dib(*bytes);
  }

  Result<void> set_text(std::string_view text) override {
    std::wstring wide = windows::to_wide(text);
    std::lock_guard lock(mutex_);
    return replace_with(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  }

  Result<void> set_image(const ClipboardImage& image) override {
    if (image.width == 0 || image.height == 0 || image.width > 1u << 15 ||
        image.height > 1u << 15 || image.rgba.size() != size_t{image.width} * image.height * 4) {
      return Error("Failed to write the clipboard: the image's size does not match its pixels");
    }
    const std::string dib = encode_dib(image);
    std::lock_guard lock(mutex_);
    return replace_with(CF_DIB, dib.data(), dib.size());
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Clipboard> make_win32_clipboard() { return std::make_shared<Win32Clipboard>(); }

}  // namespace quorril::platform::win32
