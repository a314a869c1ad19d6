// The transcript history: the last five texts the system produced, newest
// first. It lives in history.json while the setting persist_history is on,
// and in an in-memory record of the application context while it is off. Each store has
// its own next id; ids are unique within a store.
//
// Whole operations (add, clear, edit) hold one history lock from the choice
// of store to the write-back, so overlapping operations from several threads
// never drop an entry, and each operation reads persist_history once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/json_io.h"
#include "core/result.h"

namespace quorril::history {

using Json = json::Json;

struct HistoryEntry {
  uint64_t id = 0;
  int64_t timestamp = 0;  // whole seconds since 1970-01-01 UTC
  std::string text;

  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryData {
  std::vector<HistoryEntry> entries;  // newest first
  uint64_t next_id = 1;

  bool operator==(const HistoryData&) const = default;
};

inline constexpr size_t kMaxHistoryEntries = 5;

// JSON integer readers: an integer literal within the type's range; any
// other value is refused with a message naming the expected kind.
Result<uint64_t> read_json_u64(const Json& v);
Result<int64_t> read_json_i64(const Json& v);

// The file text: two-space indentation, no final line feed.
std::string history_to_pretty(const HistoryData& history);
// Reads a history.json text strictly: "entries" and "next_id" required, a
// repeated key refused, other keys ignored; the array forms [entries,
// next_id] and [id, timestamp, text] accepted.
Result<HistoryData> parse_history(std::string_view text);

// The path of history.json; creates the application data directory.
Result<std::filesystem::path> history_file_path(const AppHandle& app);
// history.json's record; a missing file is an empty history with next id 1.
// A file that cannot be read or parsed is an error and is left untouched.
Result<HistoryData> load_history(const AppHandle& app);
// Writes the record atomically. A history.json that exists but does not
// parse is first moved aside to "history.json.corrupt-<unix seconds>".
Result<void> save_history(const AppHandle& app, const HistoryData& history);

// The in-memory store, copied out or replaced whole under its lock.
HistoryData in_memory_history(const AppHandle& app);
void replace_in_memory_history(const AppHandle& app, HistoryData history);

// Adds `text` as the newest entry of the current store (at most five kept),
// emits "history-updated" and advances the getting-started flags. Returns
// the new entry's id. Fails when the store cannot be read or written or the
// clock is before 1970; nothing changes then.
Result<int64_t> add_history_entry(const AppHandle& app, std::string text);

// Replaces the text of the entry with `id` in the current store (id and
// timestamp kept) and emits "history-updated". Returns false, writing
// nothing, when no entry has that id (it was dropped or cleared since).
Result<bool> edit_history_entry(const AppHandle& app, uint64_t id, std::string text);

// The entries of the current store, newest first.
Result<std::vector<HistoryEntry>> load_recent_transcripts(const AppHandle& app);

// Empties the current store's entries, keeping its next id, and emits
// "history-updated".
Result<void> clear_history_entries(const AppHandle& app);

// Stores persist_history. Turning it off also empties the in-memory store
// and deletes history.json; a failure to delete the file is reported.
Result<void> set_persist_history(const AppHandle& app, bool enabled);

// An entry as the commands answer it: {"id","timestamp","text"}.
Json entry_to_json(const HistoryEntry& entry);

}  // namespace quorril::history
