/*
 * Answers questions about the desktop session, distribution and packaging by reading environment
 * variables and small text files through a PlatformProbe. system_probe fills the probe from the
 * live process, and the queries take their inputs from it alone. A source that is absent or
 * unreadable leads to the next source, or to an empty or false answer, rather than an error.
 */
#include "settings/platform_queries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "core/fs.h"

namespace quorril::settings {
namespace stdfs = std::filesystem;

namespace {

std::optional<std::string> non_empty(const PlatformProbe& probe, const char* name) {
  // Calling an empty std::function would throw, so a probe without getenv counts as having no
  // variables.
  if (!probe.getenv) return std::nullopt;
  auto v = probe.getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// One os-release value: quotes removed and backslash escapes resolved.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char quote = v.front();
    v = v.substr(1, v.size() - 2);
    // Single quotes keep backslashes literally, as in a shell, so no escapes are resolved.
    if (quote == '\'') return std::string(v);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Skips the backslash and keeps what follows: a\$b becomes a$b. A lone backslash at the end
    // stays.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

PlatformProbe system_probe(const AppHandle& app) {
  PlatformProbe probe;
  probe.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // An unknown path becomes an empty one, for which is_pacman_managed answers false.
  probe.executable = app.executable_path().value_or(stdfs::path());
  return probe;
}

std::optional<std::string> linux_session_type(const PlatformProbe& probe) {
  if (auto t = non_empty(probe, "XDG_SESSION_TYPE")) {
    std::string lower = *t;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "unspecified" tells nothing about the display server, so the two display variables decide
    // instead.
    if (lower != "unspecified") return lower;
  }
  if (non_empty(probe, "WAYLAND_DISPLAY")) return "wayland";
  if (non_empty(probe, "DISPLAY")) return "x11";
  return std::nullopt;
}

std::optional<json::Json> linux_distro_info(const PlatformProbe& probe) {
  // The paths have no leading slash because appending an absolute path would discard probe.root.
  // The first file that reads wins, even if it holds none of the wanted keys.
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = fs::read_file(probe.root / rel);
    if (!text) continue;
    json::Json info = json::Json::object();
    size_t pos = 0;
    while (pos <= text->size()) {
      size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      pos = end + 1;
      if (line.empty() || line.front() == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = line.substr(0, eq);
      std::string value = unquote(line.substr(eq + 1));
      for (const char* wanted : {"ID", "ID_LIKE", "NAME", "PRETTY_NAME", "VERSION_ID"}) {
        if (key != wanted) continue;
        std::string name(key);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A repeated key keeps its last value. Invalid UTF-8 is replaced by an empty string, so
        // the key still shows that the file had it.
        info[name] = json::is_valid_utf8(value) ? value : std::string();
      }
    }
    return info;
  }
  return std::nullopt;
}

bool is_pacman_managed(const PlatformProbe& probe) {
  if (probe.executable.empty() || !probe.executable.is_absolute()) return false;
  // Pacman lists files relative to the root, so /usr/bin/../bin/app has to become usr/bin/app
  // before the whole-line comparison.
  std::string wanted = probe.executable.lexically_normal().relative_path().string();
  std::error_code ec;
  stdfs::directory_iterator it(probe.root / "var/lib/pacman/local", ec);
  if (ec) return false;
  for (const auto& package : it) {
    auto files = fs::read_file(package.path() / "files");
    if (!files) continue;
    size_t pos = 0;
    while (pos < files->size()) {
      size_t end = files->find('\n', pos);
      if (end == std::string::npos) end = files->size();
      if (std::string_view(files->data() + pos, end - pos) == wanted) return true;
      pos = end + 1;
    }
  }
  return false;
}

}  // namespace quorril::settings
