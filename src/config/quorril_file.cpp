#include "config/quorril_file.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/utf8_path.h"

namespace quorril::config {
namespace {

namespace stdfs = std::filesystem;

// The error a read or write of a directory gives, in the system's words.
Error is_a_directory() {
  const auto code = std::make_error_code(std::errc::is_a_directory);
  return Error(fmt::format("{} (os error {})", code.message(), code.value()));
}

// What separates the components of a path. Windows takes either slash, and a
// drive ("C:") ahead of the first component, which is no file name.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";

std::string_view without_drive(std::string_view path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? path.substr(2) : path;
}
#else
constexpr std::string_view kSeparators = "/";

std::string_view without_drive(std::string_view path) { return path; }
#endif

// The last component of `path` as the platform's path rules see it.
std::optional<std::string_view> file_name(std::string_view path) {
  path = without_drive(path);
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find_first_of(kSeparators, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // "." is skipped everywhere but at the start, where it names the
    // current directory (which has no file name either).
    if (!part.empty() && !(part == "." && i != 0)) last = part;
    i = j + 1;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

Result<void> check_quorril_extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return Error(kExtensionMessage);
  size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return Error(kExtensionMessage);
  if (name->substr(dot + 1) != "quorril") return Error(kExtensionMessage);
  return {};
}

Result<std::string> read_quorril_text(const std::string& path) {
  auto out = fs::read_file(path_from_utf8(path));
  if (!out) return out;
  if (!json::is_valid_utf8(*out)) return Error("stream did not contain valid UTF-8");
  return out;
}

Result<void> write_quorril_text(const std::string& path, std::string_view content) {
  stdfs::path target = path_from_utf8(path);
  std::error_code ec;
  if (stdfs::is_symlink(target, ec)) {
    auto resolved = stdfs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  // A directory of that name: the rename would fail too, but with a less
  // telling text.
  if (stdfs::is_directory(target, ec)) return is_a_directory();
  return fs::write_file_atomic(target, content);
}

}  // namespace quorril::config
