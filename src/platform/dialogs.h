// Message and file dialogs. Each call shows the dialog on the main thread and
// blocks the calling thread until the user dismisses it (a call made on the
// main thread runs the dialog's own loop). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

enum class MessageKind { Info, Warning, Error };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;   // open only
  bool directory = false;  // open only
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  Dialogs() = default;
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // A message with the single OK button.
  virtual Result<void> message(MessageKind kind, const std::string& title,
                               const std::string& text) = 0;
  // The chosen paths, or nothing when the user cancelled.
  virtual Result<std::optional<std::vector<std::string>>> open_file(
      const FileDialogOptions& options) = 0;
  virtual Result<std::optional<std::string>> save_file(const FileDialogOptions& options) = 0;
};

}  // namespace quorril::platform
