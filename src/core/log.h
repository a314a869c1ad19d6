// The logging facade. Every record carries a target, the module path of the
// code that writes it (for example "quorril_lib::audio::recorder"), a level
// and the source file. The maximum level is checked before anything is
// formatted, so disabled records cost one atomic load.
//
// Sinks: standard error, standard output and a log file (spdlog underneath),
// plus observers that receive every record (the sink to the web views and the
// capture used by tests). All functions are thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorril::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace" (and "off"); nothing for others.
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// The run-time maximum level for all targets (default Info).
void set_max_level(Level level);
Level max_level();

// A limit for every target that starts with `prefix` (a module path such as
// "ort" or "quorril_lib::engine"); the longest matching prefix wins.
void set_target_limit(std::string prefix, Level level);
void clear_target_limits();

bool enabled(Level level, std::string_view target);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;
  int line;
};

void write(Level level, std::string_view target, const char* file, int line, std::string message);

// Sinks. Each add_* returns nothing; clear_sinks() removes every sink and
// observer (tests and one-shot runs reconfigure from scratch).
enum class Stream { Stderr, Stdout };
void add_stream_sink(Stream stream);
// Appends to `path`, creating it. Fails with the operating system's text.
bool add_file_sink(const std::filesystem::path& path, std::string* error = nullptr);
void clear_sinks();

using Observer = std::function<void(const Record&)>;
int add_observer(Observer observer);
void remove_observer(int id);

// Records captured for assertions in tests: installs an observer for its
// lifetime.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const;
  bool contains(std::string_view fragment) const;
  bool contains(Level level, std::string_view fragment) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace quorril::log

#define QLOG(level, target, ...)                                                              \
  do {                                                                                        \
    if (::quorril::log::enabled((level), (target)))                                           \
      ::quorril::log::write((level), (target), __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define QLOG_ERROR(target, ...) QLOG(::quorril::log::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(::quorril::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(::quorril::log::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(::quorril::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(::quorril::log::Level::Trace, target, __VA_ARGS__)
