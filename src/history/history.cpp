/*
 * Keeps the recent transcripts in one of two stores, the file history.json or a record in memory,
 * as the setting persist_history says. Add, edit and clear take the operation lock, load the whole
 * record, change their copy and write it back to the store it came from; the update event goes out
 * after the lock is released. JSON passes through strict readers that stop at the first error, so
 * a failed load ends an operation before anything is written.
 */
#include "history/history.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "settings/settings.h"
#include "core/ignorable.h"
#include "core/record_file.h"
#include "history/focus.h"

namespace quorril::history {
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorril_lib::history";

const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::number_float:
      return "a floating point number";
    // Signed and unsigned integers both end up here.
    default:
      return "an integer";
  }
}

Error invalid_type(const Json& v, const char* expected) {
  return Error(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// The history's state in the application context: the lock held across
// every whole history operation and the in-memory store.
struct HistoryState {
  // Not recursive: code that holds it must not call the add, edit, clear or
  // load_recent_transcripts functions, which lock it themselves. Where both locks are needed, this
  // one comes first and memory_mu second.
  std::mutex operation_mu;
  // Guards `memory` for the time of one copy or one replacement.
  std::mutex memory_mu;
  HistoryData memory;
};

HistoryState& history_state(const AppHandle& app) { return *app.state().obtain<HistoryState>(); }

std::mutex& history_lock(const AppHandle& app) { return history_state(app).operation_mu; }

Result<HistoryEntry> read_entry(const Json& v) {
  HistoryEntry e;
  // The array form is read by position: [7, 1700000000, "hi"] gives id 7, that timestamp and the
  // text "hi".
  if (v.is_array()) {
    if (v.size() != 3) {
      return Error(
          fmt::format("invalid length {}, expected struct HistoryEntry with 3 elements", v.size()));
    }
    auto id = read_json_u64(v[0]);
    if (!id) return std::move(id).error();
    auto ts = read_json_i64(v[1]);
    if (!ts) return std::move(ts).error();
    if (!v[2].is_string()) return invalid_type(v[2], "a string");
    return HistoryEntry{*id, *ts, v[2].get<std::string>()};
  }
  if (!v.is_object()) return invalid_type(v, "struct HistoryEntry");
  // The keys are all checked before a value is read, so a missing key is reported ahead of a wrong
  // type, and the at() calls below find what they ask for.
  for (const char* key : {"id", "timestamp", "text"}) {
    if (!v.contains(key)) return Error(fmt::format("missing field `{}`", key));
  }
  auto id = read_json_u64(v.at("id"));
  if (!id) return std::move(id).error();
  auto ts = read_json_i64(v.at("timestamp"));
  if (!ts) return std::move(ts).error();
  const Json& text = v.at("text");
  if (!text.is_string()) return invalid_type(text, "a string");
  return HistoryEntry{*id, *ts, text.get<std::string>()};
}

// One bad entry refuses the whole list. The length is not limited here: a file with eight entries
// loads all eight, and the next add cuts the list to five.
Result<std::vector<HistoryEntry>> read_entries(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<HistoryEntry> out;
  for (const auto& e : v) {
    auto entry = read_entry(e);
    if (!entry) return std::move(entry).error();
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<HistoryData> read_history(const Json& v) {
  // Both point into `v`, so the array and object forms share the checks below without copying.
  const Json* entries = nullptr;
  const Json* next_id = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) {
      return Error(
          fmt::format("invalid length {}, expected struct HistoryData with 2 elements", v.size()));
    }
    entries = &v[0];
    next_id = &v[1];
  } else if (v.is_object()) {
    if (!v.contains("entries")) return Error("missing field `entries`");
    if (!v.contains("next_id")) return Error("missing field `next_id`");
    entries = &v.at("entries");
    next_id = &v.at("next_id");
  } else {
    return invalid_type(v, "struct HistoryData");
  }
  auto list = read_entries(*entries);
  if (!list) return std::move(list).error();
  auto id = read_json_u64(*next_id);
  if (!id) return std::move(id).error();
  return HistoryData{std::move(*list), *id};
}

// The current store's record, chosen by `persist`.
Result<HistoryData> read_store(const AppHandle& app, bool persist) {
  if (persist) return load_history(app);
  return in_memory_history(app);
}

Result<void> write_store(const AppHandle& app, bool persist, HistoryData data) {
  if (persist) return save_history(app, data);
  replace_in_memory_history(app, std::move(data));
  return {};
}

// Called once the change is stored, so an event that cannot be delivered is only logged and the
// operation still succeeds.
void emit_updated(const AppHandle& app) {
  if (auto sent = app.events()->emit_all("history-updated", nullptr); !sent) {
    QLOG_DEBUG(kTarget, "history-updated not delivered: {}", sent.error().full());
  }
}

// After each add: a dictation started while another window had the focus
// completes step two ("Dictate in another application"). Step one ("Dictate
// here first") is the main window's own: its page marks it once dictated text
// has reached its practice area, which a dictation merely started there, or
// the first one anywhere, does not show. A failed save is logged; the entry
// stays added.
void advance_onboarding(const AppHandle& app) {
  // Taking empties the slot on each successful add, so the answer kept for one recording does not
  // serve a later entry. Without a remembered answer, the focus at this moment decides.
  std::optional<bool> remembered = take_main_window_focused_at_start(app);
  bool main_focused = remembered ? *remembered : main_window_has_focus(app);
  if (main_focused) return;
  auto saved = settings::update_settings(app, [](settings::AppSettings& s) {
    auto& o = s.onboarding;
    if (o.transcribed_outside_app) return false;
    o.transcribed_outside_app = true;
    return true;
  });
  warn_if_failed(saved, kTarget, "Could not save the getting-started step");
}

}  // namespace

Result<uint64_t> read_json_u64(const Json& v) {
  // This test must come first, because is_number_integer also holds for unsigned values. So 7 is
  // read, -1 gets the "invalid value" message below, and 7.0 is refused as an invalid type.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    return Error(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
  }
  return invalid_type(v, "u64");
}

Result<int64_t> read_json_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared while still unsigned: 9223372036854775807 passes, but 9223372036854775808 would
    // turn negative in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

Json entry_to_json(const HistoryEntry& entry) {
  Json j = Json::object();
  j["id"] = entry.id;
  j["timestamp"] = entry.timestamp;
  j["text"] = entry.text;
  return j;
}

std::string history_to_pretty(const HistoryData& history) {
  Json j = Json::object();
  j["entries"] = Json::array();
  for (const auto& e : history.entries) j["entries"].push_back(entry_to_json(e));
  j["next_id"] = history.next_id;
  return json::to_pretty_json(j);
}

Result<HistoryData> parse_history(std::string_view text) {
  auto parsed = json::parse_json_strict(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::move(parsed).error();
  return read_history(*parsed);
}

Result<stdfs::path> history_file_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).error();
  if (auto made = fs::create_dir_all(*dir); !made) return std::move(made).error();
  return *dir / "history.json";
}

// history.json: private to the user; a file that does not parse is moved
// aside before a save replaces it.
namespace {
fs::RecordFile history_file(const stdfs::path& path) {
  return fs::RecordFile(
      path, [](const std::string& text) { return parse_history(text).ok(); }, kTarget, 0600);
}
}  // namespace

Result<HistoryData> load_history(const AppHandle& app) {
  auto path = history_file_path(app);
  if (!path) return std::move(path).error();
  auto text = history_file(*path).read();
  if (!text) return std::move(text).error();
  // A good result with an empty optional means that there is no file; a failed read has already
  // returned above.
  if (!text->has_value()) return HistoryData{};
  return parse_history(**text);
}

Result<void> save_history(const AppHandle& app, const HistoryData& history) {
  auto path = history_file_path(app);
  if (!path) return std::move(path).error();
  // The time goes into the name of a file that is moved aside. When the clock gives no value, 0 is
  // used so that the save can still go ahead.
  return history_file(*path).save(history_to_pretty(history), app.unix_seconds().value_or(0));
}

HistoryData in_memory_history(const AppHandle& app) {
  auto& st = history_state(app);
  std::lock_guard lock(st.memory_mu);
  return st.memory;
}

void replace_in_memory_history(const AppHandle& app, HistoryData history) {
  auto& st = history_state(app);
  std::lock_guard lock(st.memory_mu);
  st.memory = std::move(history);
}

Result<int64_t> add_history_entry(const AppHandle& app, std::string text) {
  int64_t id = 0;
  {
    std::lock_guard lock(history_lock(app));
    // Read once and passed to both the load and the write: set_persist_history changes the setting
    // without holding this lock, and a second read could send the record to the other store.
    const bool persist = settings::load_settings(app).persist_history;
    auto data = read_store(app, persist);
    if (!data) return std::move(data).error();
    auto now = app.unix_seconds();
    if (!now) return std::move(now).error();
    // Checked before the record is changed, and it keeps the cast below in range. The last id
    // given out is 9223372036854775807; next_id is then one higher, and the next add fails here.
    if (data->next_id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(fmt::format("History id {} is out of range", data->next_id));
    }
    id = static_cast<int64_t>(data->next_id);
    data->entries.insert(data->entries.begin(), HistoryEntry{data->next_id, *now, std::move(text)});
    data->next_id += 1;
    // The new entry went in at the front, so the cut drops the oldest: five stored entries become
    // six, and the sixth goes.
    if (data->entries.size() > kMaxHistoryEntries) data->entries.resize(kMaxHistoryEntries);
    if (auto written = write_store(app, persist, std::move(*data)); !written) {
      return std::move(written).error();
    }
  }
  // Both calls come after the block has released the history lock, so an event handler that reads
  // the history on this thread does not lock a mutex the thread already holds.
  emit_updated(app);
  advance_onboarding(app);
  return id;
}

Result<bool> edit_history_entry(const AppHandle& app, uint64_t id, std::string text) {
  {
    std::lock_guard lock(history_lock(app));
    const bool persist = settings::load_settings(app).persist_history;
    auto data = read_store(app, persist);
    if (!data) return std::move(data).error();
    auto it = std::find_if(data->entries.begin(), data->entries.end(),
                           [id](const HistoryEntry& e) { return e.id == id; });
    if (it == data->entries.end()) return false;
    it->text = std::move(text);
    // Only the loaded copy has changed so far. If this write fails, the error is returned and no
    // event is sent.
    if (auto written = write_store(app, persist, std::move(*data)); !written) {
      return std::move(written).error();
    }
  }
  emit_updated(app);
  return true;
}

Result<std::vector<HistoryEntry>> load_recent_transcripts(const AppHandle& app) {
  // Locked although it only reads, so the list shows the state before or after a whole operation.
  std::lock_guard lock(history_lock(app));
  auto data = read_store(app, settings::load_settings(app).persist_history);
  if (!data) return std::move(data).error();
  return std::move(data->entries);
}

Result<void> clear_history_entries(const AppHandle& app) {
  {
    std::lock_guard lock(history_lock(app));
    const bool persist = settings::load_settings(app).persist_history;
    // The record is loaded rather than replaced by a fresh one in order to keep next_id: if it was
    // 12, the next entry gets 12, not an id already used in this store. It also means that a
    // history.json that does not parse makes the clear fail.
    auto data = read_store(app, persist);
    if (!data) return std::move(data).error();
    data->entries.clear();
    if (auto written = write_store(app, persist, std::move(*data)); !written) {
      return std::move(written).error();
    }
  }
  emit_updated(app);
  return {};
}

Result<void> set_persist_history(const AppHandle& app, bool enabled) {
  // The setting changes before the stores do. An add that already holds the lock finishes in the
  // store it chose, and the steps below wait for it, so a file it has just written is still
  // deleted. Operations that start later read the new setting.
  auto saved = settings::update_settings(app, [enabled](settings::AppSettings& s) {
    s.persist_history = enabled;
    return true;
  });
  if (!saved) return std::move(saved).error();
  // Turning the setting on moves nothing: entries in memory stay there, and later operations work
  // on history.json.
  if (enabled) return {};

  // The new setting is stored, so this empties the in-memory store.
  warn_if_failed(clear_history_entries(app), kTarget, "Failed to clear the history in memory");
  // Taken only now, because clear_history_entries locks the same mutex itself. A failed clear was
  // only logged, so the file is deleted even then.
  std::lock_guard lock(history_lock(app));
  auto path = history_file_path(app);
  if (!path) return Error("Failed to delete history.json", std::move(path).error());
  std::error_code ec;
  // A file that does not exist is not an error for remove: `ec` stays clear, so turning the
  // setting off twice succeeds.
  stdfs::remove(*path, ec);
  if (ec) {
    QLOG_ERROR(kTarget, "Failed to delete {}: {}", path->string(), ec.message());
    return Error("Failed to delete history.json", Error(ec.message()));
  }
  return {};
}

}  // namespace quorril::history
