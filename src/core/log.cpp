/*
 * Routes log records to spdlog sinks and to in-process observers, with all settings held in one
 * process-wide State. A record passes enabled() first, which tests the global level and then the
 * per-target limits; write() then hands it to the sinks and after them to the observers, without
 * testing the level again. Writers share a reader lock, while changes to limits, sinks or
 * observers take it exclusively. Capture is an observer that keeps copies of what it receives.
 */
#include "core/log.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace quorril::log {
namespace {

// The two atomics sit outside the lock so that enabled() can reject a record, or accept one when
// no limits are set, without touching `mu`.
struct State {
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
  std::atomic<bool> has_limits{false};
  std::shared_mutex mu;  // guards limits, sinks and observers
  std::vector<std::pair<std::string, Level>> limits;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<int, Observer> observers;
  // Ids only count up, so the id of a removed observer is not handed to a later one.
  int next_observer = 1;
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during exit
  return *s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

// The log file is read while the program runs (and emptied in place by the
// watchdog): every record is flushed as soon as it is written, inside the
// sink's lock, so the file always ends with a whole line.
class FlushingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The `false` opens the file for appending instead of truncating it. In append mode each write
  // goes to the current end, so once the file has been emptied in place the next record starts at
  // offset 0 and leaves no gap.
  explicit FlushingFileSink(const spdlog::filename_t& path) { file_.open(path, false); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
    file_.flush();
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
};

void configure_sink(const spdlog::sink_ptr& sink) {
  sink->set_level(spdlog::level::trace);
  sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  if (text == "off") return Level::Off;
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  if (text == "info") return Level::Info;
  if (text == "debug") return Level::Debug;
  if (text == "trace") return Level::Trace;
  return std::nullopt;
}

// The return after the switch covers an integer cast to Level that matches no enumerator; it reads
// as "info".
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "off";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "info";
}

void set_max_level(Level level) { state().max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(state().max_level.load()); }

// Replaces the level when the prefix is already listed, so a prefix occurs once in `limits` and
// enabled() never has to choose between two equal entries.
void set_target_limit(std::string prefix, Level level) {
  State& s = state();
  std::unique_lock lock(s.mu);
  auto it = std::find_if(s.limits.begin(), s.limits.end(),
                         [&](const auto& p) { return p.first == prefix; });
  if (it != s.limits.end()) {
    it->second = level;
  } else {
    s.limits.emplace_back(std::move(prefix), level);
  }
  // Set while the lock is still held, so the flag changes together with the list it describes.
  s.has_limits.store(true);
}

void clear_target_limits() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.limits.clear();
  s.has_limits.store(false);
}

// Higher numbers are more verbose, so a record passes when its level is at most the maximum. The
// maximum is tested first, which means a target limit can only narrow it: with a maximum of Info,
// a limit of Debug still lets no Debug record through.
bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  if (!s.has_limits.load(std::memory_order_relaxed)) return true;
  std::shared_lock lock(s.mu);
  size_t best = 0;
  std::optional<Level> limit;
  for (const auto& [prefix, lim] : s.limits) {
    // With limits "ort" = Warn and "ort::io" = Debug, the target "ort::io::file" matches both and
    // the 7-character prefix wins. The match is on plain characters, not on module boundaries.
    // Using `>=` lets an empty prefix match while `best` is still 0, so it acts as a default for
    // all targets.
    if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
      best = prefix.size();
      limit = lim;
    }
  }
  return !limit || static_cast<int>(level) <= static_cast<int>(*limit);
}

void write(Level level, std::string_view target, const char* file, int line, std::string message) {
  State& s = state();
  // A shared lock lets threads write at the same time; each sink orders its own output with its
  // own mutex. Observers run under this lock too, so an observer must not add or remove sinks,
  // observers or limits: those calls wait for the exclusive lock, which this thread is blocking.
  std::shared_lock lock(s.mu);
  if (!s.sinks.empty()) {
    // `log_msg` keeps only a view of the text, so the string has to stay alive until the last sink
    // has returned.
    std::string text = fmt::format("[{}] {}", target, message);
    spdlog::details::log_msg msg(spdlog::source_loc{file, line, ""}, "", to_spdlog(level), text);
    for (const auto& sink : s.sinks) {
      sink->log(msg);
      if (level <= Level::Warn) sink->flush();
    }
  }
  if (!s.observers.empty()) {
    // The record borrows `target`, `message` and `file`, which an observer may use only during the
    // call; one that keeps them must copy. A null `file` becomes an empty view, because a
    // string_view must not be built from a null pointer.
    Record record{level, target, message, file ? std::string_view(file) : std::string_view(), line};
    for (const auto& [id, observer] : s.observers) observer(record);
  }
}

void add_stream_sink(Stream stream) {
  spdlog::sink_ptr sink;
  if (stream == Stream::Stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  configure_sink(sink);
  State& s = state();
  std::unique_lock lock(s.mu);
  s.sinks.push_back(std::move(sink));
}

bool add_file_sink(const std::filesystem::path& path, std::string* error) {
  try {
    // Opening the file throws when it fails, and the handler below turns that into the error text.
    // The sink is built before the lock is taken, so a slow open does not hold up writers and a
    // failed one leaves the sink list unchanged.
    auto sink = std::make_shared<FlushingFileSink>(path.string());
    configure_sink(sink);
    State& s = state();
    std::unique_lock lock(s.mu);
    s.sinks.push_back(std::move(sink));
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void clear_sinks() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.sinks.clear();
  s.observers.clear();
}

int add_observer(Observer observer) {
  State& s = state();
  std::unique_lock lock(s.mu);
  int id = s.next_observer++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.observers.erase(id);
}

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Line> lines;
  int id = 0;
};

Capture::Capture() : impl_(new Impl) {
  // The lambda holds the Impl pointer, not `this`, and copies the strings because the record's
  // views end with the call.
  impl_->id = add_observer([impl = impl_](const Record& r) {
    std::lock_guard lock(impl->mu);
    impl->lines.push_back({r.level, std::string(r.target), std::string(r.message)});
  });
}

Capture::~Capture() {
  // Must come before the delete. Removal takes the exclusive lock, so it waits for writes in
  // progress, and afterwards no observer call can reach the Impl. If clear_sinks() has already
  // dropped the observer, the erase does nothing.
  remove_observer(impl_->id);
  delete impl_;
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

bool Capture::contains(std::string_view fragment) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const Line& l) { return l.message.find(fragment) != std::string::npos; });
}

bool Capture::contains(Level level, std::string_view fragment) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(), [&](const Line& l) {
    return l.level == level && l.message.find(fragment) != std::string::npos;
  });
}

}  // namespace quorril::log
