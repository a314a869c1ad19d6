/*
 * Saves and restores the clipboard around a simulated key sequence. A snapshot holds non-empty
 * text if there is any, otherwise an image within the size limit, otherwise the empty text.
 * Restoring follows the variant's type, so a snapshot with nothing preserved ends as a write of
 * empty text.
 */
#include "clipboard/snapshot.h"

#include "clipboard/clipboard.h"
#include "core/log.h"

namespace quorril::clipboard {

namespace {
constexpr const char* kTarget = "quorril_lib::clipboard::clipboard";
}

ClipboardSnapshot take_clipboard_snapshot(const AppHandle& app) {
  auto board = app.state().get<platform::Clipboard>();
  if (board) {
    auto text = board->get_text();
    if (text.ok() && !text->empty()) {
      QLOG_DEBUG(kTarget, "Clipboard snapshot: text ({} bytes)", text->size());
      return TextSnapshot{std::move(text).value()};
    }
    auto image = board->get_image();
    if (image.ok()) {
      // Widened before multiplying, so large dimensions do not wrap at 32 bits. 8192x4096 gives
      // exactly 134,217,728 bytes and is kept; with one more row the image is not preserved.
      uint64_t size = uint64_t{image->width} * uint64_t{image->height} * 4;
      if (size > kMaxSnapshotImageBytes) {
        QLOG_DEBUG(kTarget, "Clipboard snapshot too large ({} bytes), not preserved", size);
        return TextSnapshot{};
      }
      QLOG_DEBUG(kTarget, "Clipboard snapshot: image {}x{}", image->width, image->height);
      return std::move(image).value();
    }
  }
  QLOG_DEBUG(kTarget, "Clipboard snapshot: empty");
  return TextSnapshot{};
}

Result<void> restore_clipboard_snapshot(const AppHandle& app, const ClipboardSnapshot& snapshot) {
  if (auto* text = std::get_if<TextSnapshot>(&snapshot))
    return write_clipboard_text(app, text->text);
  const auto& image = std::get<platform::ClipboardImage>(snapshot);
  auto board = app.state().get<platform::Clipboard>();
  // A missing clipboard takes the same logged failure path as a refused write.
  Result<void> r =
      board ? board->set_image(image) : Result<void>(Error("no clipboard is available"));
  if (!r.ok()) {
    std::string message = "Failed to restore clipboard image: " + r.error().full();
    QLOG_WARN(kTarget, "{}", message);
    return Error(message);
  }
  return {};
}

}  // namespace quorril::clipboard
