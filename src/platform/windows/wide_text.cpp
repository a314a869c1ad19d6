/*
 * Converts text by calling each Win32 conversion twice, first with no buffer to learn the length,
 * then to fill a string of exactly that size. The system's error messages lose their ending and
 * then take the same way to UTF-8.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace quorril::platform::windows {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With an explicit length the input needs no terminator and the count includes none. A length of
  // zero is an error to this call, hence the early return.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

size_t whole_units(std::wstring_view wide, size_t limit) {
  if (wide.size() <= limit) return wide.size();
  const auto high_surrogate = [](wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  // With a limit of 4 and a high surrogate at index 3 the answer is 3, so the pair opens the next
  // part.
  return limit > 1 && high_surrogate(wide[limit - 1]) ? limit - 1 : limit;
}

std::string error_text(unsigned long code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a pointer here, to memory that LocalFree
  // releases once the text is copied.
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 ? std::wstring(buffer, n) : std::wstring(L"Unknown error");
  if (buffer != nullptr) LocalFree(buffer);
  // The system's messages end with a full stop and a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return to_utf8(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quorril::platform::windows
