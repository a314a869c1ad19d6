// Message boxes and the common file dialogs. Each runs its own modal loop on
// the calling thread, owned by no window, and returns when it is dismissed.
#include <windows.h>

#include <commdlg.h>
#include <shlobj.h>

#include "platform/windows/com_object.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

// "Name\0*.a;*.b\0...\0\0", as the file dialogs take their filters.
std::wstring filter_text(const std::vector<FileFilter>& filters) {
  // A filter "Images" with extensions png and jpg becomes "Images\0*.png;*.jpg\0", and the final
  // zero below ends the list. Extensions are expected without a dot, since "*." is put before
  // each.
  std::wstring out;
  for (const auto& f : filters) {
    std::wstring patterns;
    for (const auto& e : f.extensions) {
      if (!patterns.empty()) patterns += L';';
      patterns += L"*." + windows::to_wide(e);
    }
    if (patterns.empty()) patterns = L"*.*";
    out += windows::to_wide(f.name) + L'\0' + patterns + L'\0';
  }
  // Without filters the text stays empty, which Setup turns into a null pointer; a lone zero would
  // make it look like a list.
  if (!out.empty()) out += L'\0';
  return out;
}

// Splits a multiple selection: the folder, then each name, zero-separated.
std::vector<std::string> selected_paths(const std::wstring& buffer) {
  // An empty string ends the list, so reading stops at the first zero that directly follows
  // another. "C:\pics\0a.png\0b.png\0\0" gives three parts and the two paths C:\pics\a.png and
  // C:\pics\b.png.
  std::vector<std::wstring> parts;
  for (size_t i = 0; i < buffer.size() && buffer[i] != L'\0';) {
    size_t end = buffer.find(L'\0', i);
    parts.push_back(buffer.substr(i, end - i));
    i = end + 1;
  }
  std::vector<std::string> out;
  // When just one file is chosen, even in a multiple selection, the dialog writes its full path as
  // a single part, with no folder before it.
  if (parts.size() == 1) {
    out.push_back(windows::to_utf8(parts[0]));
  } else {
    for (size_t i = 1; i < parts.size(); ++i) {
      out.push_back(windows::to_utf8((std::filesystem::path(parts[0]) / parts[i]).wstring()));
    }
  }
  return out;
}

// The common dialogs report failures through CommDlgExtendedError, not GetLastError, so the
// message carries that number instead of a system text.
Error dialog_error(const char* what) {
  return Error(std::string("Failed to show the ") + what + " dialog (error " +
               std::to_string(CommDlgExtendedError()) + ")");
}

// The result has three outcomes: an empty optional when the user dismisses the dialog, a list of
// one path, or an error when the chosen item yields no path.
Result<std::optional<std::vector<std::string>>> choose_folder(const FileDialogOptions& options) {
  using Paths = std::optional<std::vector<std::string>>;
  // The new dialog style needs COM in a single-threaded apartment on this thread. The scope is
  // declared first so that it ends after everything that uses COM here.
  windows::ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring title = windows::to_wide(options.title);
  BROWSEINFOW info{};
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  Result<Paths> out = Paths();
  if (chosen != nullptr) {
    wchar_t path[MAX_PATH] = {};
    out = SHGetPathFromIDListW(chosen, path)
              ? Result<Paths>(Paths(std::vector<std::string>{windows::to_utf8(path)}))
              : Result<Paths>(Error("Failed to read the chosen folder"));
    // The item list belongs to the caller and is freed whether or not its path could be read.
    CoTaskMemFree(chosen);
  }
  return out;
}

class Win32Dialogs final : public Dialogs {
 public:
  Result<void> message(MessageKind kind, const std::string& title,
                       const std::string& text) override {
    UINT icon = kind == MessageKind::Error     ? MB_ICONERROR
                : kind == MessageKind::Warning ? MB_ICONWARNING
                                               : MB_ICONINFORMATION;
    // MessageBoxW returns zero only when the box could not be shown; with a single OK button any
    // other result means it was dismissed.
    if (MessageBoxW(nullptr, windows::to_wide(text).c_str(), windows::to_wide(title).c_str(),
                    MB_OK | icon | MB_SETFOREGROUND | MB_TASKMODAL) == 0) {
      return Error("Failed to show the message: " + windows::error_text(GetLastError()));
    }
    return {};
  }

  Result<std::optional<std::vector<std::string>>> open_file(
      const FileDialogOptions& options) override {
    using Paths = std::optional<std::vector<std::string>>;
    if (options.directory) return choose_folder(options);
    // A multiple selection puts the folder and all the names into this one buffer, so it gets
    // 65536 units instead of 1040.
    std::wstring buffer(options.multiple ? 65536 : MAX_PATH * 4, L'\0');
    Setup setup(options, buffer);
    setup.ofn.Flags |= OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    if (options.multiple) setup.ofn.Flags |= OFN_ALLOWMULTISELECT;
    if (!GetOpenFileNameW(&setup.ofn)) {
      // The call returns false both for a dismissed dialog and for a failure; an extended error of
      // zero marks the former.
      if (CommDlgExtendedError() == 0) return Paths();
      return dialog_error("open");
    }
    return Paths(selected_paths(buffer));
  }

  Result<std::optional<std::string>> save_file(const FileDialogOptions& options) override {
    std::wstring buffer(MAX_PATH * 4, L'\0');
    Setup setup(options, buffer);
    setup.ofn.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!GetSaveFileNameW(&setup.ofn)) {
      if (CommDlgExtendedError() == 0) return std::optional<std::string>();
      return dialog_error("save");
    }
    // The buffer keeps its full size after the call, so the path is taken up to its first zero.
    return std::optional<std::string>(windows::to_utf8(buffer.c_str()));
  }

 private:
  // The dialog's description; `buffer` receives the chosen path and starts
  // with the default one.
  struct Setup {
    // `ofn` holds raw pointers into the strings of this object and into the caller's buffer, so a
    // Setup must stay where it was built, and the buffer must not be resized, until the dialog
    // returns.
    Setup(const FileDialogOptions& options, std::wstring& buffer)
        : title(windows::to_wide(options.title)), filters(filter_text(options.filters)) {
      std::filesystem::path preset(windows::to_wide(options.default_path));
      std::wstring name = preset.filename().wstring();
      if (!options.default_path.empty() && std::filesystem::is_directory(preset)) {
        folder = preset.wstring();
        name.clear();
      } else {
        folder = preset.parent_path().wstring();
      }
      // Copies at most one unit less than the buffer holds; the buffer comes in filled with zeros,
      // so the name stays terminated.
      name.copy(buffer.data(), std::min(name.size(), buffer.size() - 1));
      ofn.lStructSize = sizeof ofn;
      ofn.lpstrFile = buffer.data();
      ofn.nMaxFile = static_cast<DWORD>(buffer.size());
      ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
      ofn.lpstrFilter = filters.empty() ? nullptr : filters.c_str();
      ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
      // OFN_EXPLORER also makes a multiple selection zero-separated, the form that selected_paths
      // splits.
      ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR;
    }
    std::wstring title, filters, folder;
    OPENFILENAMEW ofn{};
  };
};

}  // namespace

std::shared_ptr<Dialogs> make_win32_dialogs() { return std::make_shared<Win32Dialogs>(); }

}  // namespace quorril::platform::win32
