/*
 * Exercises the transcript history in both of its stores, memory and history.json, chosen by the
 * persist_history setting. The tests add, edit, clear and load through the app handle, then check
 * the file bytes, the entry ids and the count of update events. Damaged files, failing saves, odd
 * clocks and concurrent adds check what is kept when something goes wrong. The last tests follow
 * an add into the getting-started flags, which depend on whether the main window had focus.
 */
#include "history/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_windows.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "history/focus.h"

namespace quorril::history {
namespace {
namespace stdfs = std::filesystem;
using settings::AppSettings;

// The path is relative to the working directory. A missing file gives a marker text, so a
// comparison fails with a readable message.
std::string golden(const char* name) {
  return fs::read_file(stdfs::path("golden") / name).value_or("<missing golden>");
}

// Keeps the order of the entries, so comparing the result checks that the newest come first as
// well as which ones are kept.
std::vector<uint64_t> ids(const std::vector<HistoryEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The order of the members matters: app and data are initialised from dir, and file from data, so
// dir has to come first.
class History : public ::testing::Test {
 protected:
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  stdfs::path data = dir.path() / "app_data";
  stdfs::path file = data / "history.json";
  std::shared_ptr<platform::memory::FakeWindows> windows =
      std::make_shared<platform::memory::FakeWindows>();

  // Empties the in-memory history and discards any remembered focus, so that a test does not
  // depend on what ran before it. The fake windows are registered because an add may ask for the
  // main window's focus.
  void SetUp() override {
    replace_in_memory_history(app, {});
    (void)history::take_main_window_focused_at_start(app);
    app.state().manage<platform::WindowService>(windows);
    at(1'700'000'000);
  }
  // Sets the time that adds use as the timestamp, in seconds since 1970. The suffix of a damaged
  // file moved aside comes from it too.
  void at(int64_t seconds) {
    app.manual_clock()->set_system_time(
        std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
  // Goes through the settings directly. Tests that want the clearing and deleting that belong to a
  // switch call set_persist_history instead.
  void persist(bool on) {
    ASSERT_TRUE(settings::update_settings(app, [on](AppSettings& s) {
                  s.persist_history = on;
                  return true;
                }).ok());
  }
  // Writes past the history code, so a test can place content that its writer would not produce.
  void put(std::string_view text) {
    ASSERT_TRUE(fs::create_dir_all(data).ok());
    ASSERT_TRUE(fs::write_file_atomic(file, text).ok());
  }
  std::string on_disk() { return fs::read_file(file).value_or("<missing>"); }
  // Counts the events since the test began; a test with several steps takes the value beforehand
  // and compares.
  size_t updates() { return app.recorded_events()->count("history-updated"); }
};

TEST_F(History, PersistedFileMatchesGoldenLayouts) {
  persist(true);
  at(60);
  // Ids start at 1, so after one add next_id is 2.
  ASSERT_EQ(*add_history_entry(app, "first"), 1);
  EXPECT_EQ(*load_history(app), (HistoryData{{{1, 60, "first"}}, 2}));
  at(120);
  ASSERT_EQ(*add_history_entry(app, "second"), 2);
  EXPECT_EQ(on_disk(), golden("two_entries.json"));

  // A clear with no file writes the empty record.
  stdfs::remove(file);
  ASSERT_TRUE(clear_history_entries(app).ok());
  EXPECT_EQ(on_disk(), golden("empty.json"));
}

// Six adds leave ids 6 to 2, since the oldest entry goes. A clear empties the list but the next
// add gets 7, so an id is not used twice. Each store numbers its own entries: the second pass
// starts at 1 again although the first reached 7.
TEST_F(History, BothStoresKeepFiveNewestAndClearKeepsTheNextId) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "history.json" : "in memory");
    persist(on);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(add_history_entry(app, fmt::format("t{}", i)).ok());
    EXPECT_EQ(ids(*load_recent_transcripts(app)), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    ASSERT_EQ(*add_history_entry(app, "t6"), 6);
    EXPECT_EQ(ids(*load_recent_transcripts(app)), (std::vector<uint64_t>{6, 5, 4, 3, 2}));
    ASSERT_TRUE(clear_history_entries(app).ok());
    EXPECT_TRUE(load_recent_transcripts(app)->empty());
    EXPECT_EQ(*add_history_entry(app, ""), 7) << "a clear keeps next_id; empty text is stored";
    EXPECT_EQ(load_recent_transcripts(app)->front().text, "");
  }
}

TEST_F(History, ReadsWhatTheFileHoldsAndDropsUnknownMembersOnWrite) {
  persist(true);
  Json seven = Json::object();
  seven["entries"] = Json::array();
  // Seven entries are more than an add would leave. Reading returns them all; only the next add
  // trims the list, to 8, 7, 6, 5 and 4. The negative timestamps check that the field is read as
  // signed.
  for (int i = 7; i >= 1; --i)
    seven["entries"].push_back({{"id", i}, {"timestamp", -i}, {"text", "x"}, {"mood", 1}});
  seven["next_id"] = 8;
  seven["extra"] = true;
  put(seven.dump());
  EXPECT_EQ(load_recent_transcripts(app)->size(), 7u);
  ASSERT_EQ(*add_history_entry(app, "new"), 8);
  EXPECT_EQ(ids(load_history(app)->entries), (std::vector<uint64_t>{8, 7, 6, 5, 4}));
  EXPECT_EQ(on_disk().find("mood"), std::string::npos);
  EXPECT_EQ(on_disk().find("extra"), std::string::npos);
  EXPECT_NE(on_disk().find("\"timestamp\": -7"), std::string::npos);

  // The array forms the writer never produces are read too.
  put(R"([[[3, 30, "c"]], 4])");
  EXPECT_EQ(*load_history(app), (HistoryData{{{3, 30, "c"}}, 4}));
}

// A damaged history.json fails every read, add and clear with the reader's
// message and stays on disk unchanged; turning persistence off removes it.
TEST_F(History, DamagedFileIsNeverOverwritten) {
  // The files are read only with persistence on; otherwise the calls below would use the memory
  // store and succeed.
  persist(true);
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is a fragment looked for within the full error. Number types are strict: 1e3 is
  // refused as a timestamp although its value is whole. A repeated key, trailing text and an
  // invalid byte in an unknown member also fail the whole file.
  const Case cases[] = {
      {R"({"entries":[]})", "missing field `next_id`"},
      {R"({"entries":[{"id":1.5,"timestamp":0,"text":"a"}],"next_id":2})", "expected u64"},
      {R"({"entries":[{"id":1,"timestamp":1e3,"text":"a"}],"next_id":2})", "expected i64"},
      {R"({"entries":[{"id":-1,"timestamp":0,"text":"a"}],"next_id":2})", "expected u64"},
      {R"({"entries":[],"next_id":1} tail)", "parse error"},
      {R"({"entries":[],"next_id":1,"next_id":2})", "duplicate key"},
      {R"({"entries":[7],"next_id":1})", "struct HistoryEntry"},
      {R"("history")", "struct HistoryData"},
      {"{\"entries\":[],\"next_id\":1,\"x\":\"\xff\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    size_t before = updates();
    auto read = load_recent_transcripts(app);
    auto added = add_history_entry(app, "lost?");
    auto cleared = clear_history_entries(app);
    ASSERT_FALSE(read.ok() || added.ok() || cleared.ok());
    EXPECT_NE(read.error().full().find(c.message), std::string::npos) << read.error().full();
    // An add reads the file before it writes, so it fails with the reader's message and the
    // damaged content stays for recovery.
    EXPECT_EQ(added.error().full(), read.error().full());
    EXPECT_EQ(on_disk(), c.text);
    EXPECT_EQ(updates(), before);
  }
  // The last damaged file is still in place; turning persistence off deletes it without needing to
  // read it.
  ASSERT_TRUE(set_persist_history(app, false).ok());
  EXPECT_FALSE(stdfs::exists(file));
}

// A save replaces the whole history and needs nothing from the old content, so it can go ahead
// where an add cannot. The unreadable file is kept under a new name that ends in the clock's
// seconds, here 99.
TEST_F(History, SaveMovesADamagedFileAsideFirst) {
  at(99);
  put("{not json");
  ASSERT_TRUE(save_history(app, HistoryData{}).ok());
  EXPECT_EQ(on_disk(), golden("empty.json"));
  EXPECT_EQ(*fs::read_file(data / "history.json.corrupt-99"), "{not json");
}

TEST_F(History, EventsFollowSuccessfulWritesOnly) {
  ASSERT_TRUE(add_history_entry(app, "a").ok());
  ASSERT_TRUE(clear_history_entries(app).ok());
  EXPECT_EQ(updates(), 2u);
  // The event carries no data, so a listener has to load the history again to see what changed.
  for (const auto& e : app.recorded_events()->events()) EXPECT_TRUE(e.payload.is_null());

  // A clock before 1970 fails the add: nothing stored, no event.
  app.manual_clock()->set_system_time(
      std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_FALSE(add_history_entry(app, "b").ok());
  EXPECT_TRUE(load_recent_transcripts(app)->empty());
  EXPECT_EQ(updates(), 2u);

  // A failed delivery does not fail the add.
  at(100);
  // By the time the event is sent the entry is stored, so a delivery error must not be reported as
  // a failed add.
  app.recorded_events()->fail_with("no windows");
  EXPECT_TRUE(add_history_entry(app, "c").ok());
}

TEST_F(History, EditsAddressEntriesById) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "history.json" : "in memory");
    persist(on);
    ASSERT_TRUE(clear_history_entries(app).ok());
    auto first = *add_history_entry(app, "first ok jovrek");
    auto second = *add_history_entry(app, "second");
    // The outer result tells whether the edit could run, the inner bool whether the id was found;
    // the assertion needs both.
    ASSERT_TRUE(*edit_history_entry(app, static_cast<uint64_t>(first), "first"));
    auto entries = *load_recent_transcripts(app);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "second");
    EXPECT_EQ(entries[0].id, static_cast<uint64_t>(second));
    EXPECT_EQ(entries[1].text, "first");
    // An entry dropped since is not found, and nothing else changes.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(add_history_entry(app, "more").ok());
    // Five more adds pushed the first entry out. Its id is not given to another entry, so the edit
    // finds nothing instead of changing the wrong text.
    EXPECT_FALSE(*edit_history_entry(app, static_cast<uint64_t>(first), "changed"));
  }
}

// Six threads with five adds each make 30 ids, so next_id ends at 31 and 30 to 26 remain. If two
// adds read the same file state before either wrote, they would take the same id and next_id would
// end lower.
TEST_F(History, ConcurrentAddsLoseNoEntry) {
  persist(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(add_history_entry(app, "x").ok());
    });
  }
  for (auto& t : threads) t.join();
  auto h = *load_history(app);
  EXPECT_EQ(h.next_id, 31u);
  EXPECT_EQ(ids(h.entries), (std::vector<uint64_t>{30, 29, 28, 27, 26}));
}

TEST_F(History, TurningPersistenceOffEmptiesMemoryAndDeletesTheFile) {
  ASSERT_TRUE(add_history_entry(app, "memory").ok());
  // Places a file while persistence is already off, so the call has to clean up even though the
  // setting does not change.
  put(golden("two_entries.json"));
  size_t before = updates();
  ASSERT_TRUE(set_persist_history(app, false).ok()) << "already off still clears";
  EXPECT_TRUE(in_memory_history(app).entries.empty());
  // The clear keeps next_id: one add moved it from 1 to 2, and it stays there.
  EXPECT_EQ(in_memory_history(app).next_id, 2u);
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(updates(), before + 1);

  // On then off again: in-memory entries never reach history.json.
  ASSERT_TRUE(add_history_entry(app, "private").ok());
  // Turning persistence on neither copies the memory entries nor creates a file, so text added
  // while it was off does not reach the disk.
  ASSERT_TRUE(set_persist_history(app, true).ok());
  EXPECT_TRUE(load_recent_transcripts(app)->empty());
  EXPECT_FALSE(stdfs::exists(file));
  ASSERT_TRUE(set_persist_history(app, false).ok());
  EXPECT_TRUE(load_recent_transcripts(app)->empty());
}

TEST_F(History, FailureToDeleteTheFileIsReported) {
  // A non-empty directory in history.json's place cannot be deleted.
  ASSERT_TRUE(fs::create_dir_all(file / "inside").ok());
  auto r = set_persist_history(app, false);
  // The failed deletion is reported, yet the setting is already saved as off, as the last check
  // shows. A caller must not take the error to mean that persistence is still on.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full().rfind("Failed to delete history.json: ", 0), 0u) << r.error().full();
  EXPECT_FALSE(settings::load_settings(app).persist_history);
}

TEST_F(History, SettingsSaveFailureIsTheReply) {
  // An ordinary file sits where the data directory belongs, so creating the directory fails and
  // the settings cannot be saved.
  ASSERT_TRUE(fs::write_file_atomic(dir.path() / "app_data", "x").ok());
  auto r = set_persist_history(app, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full().rfind("create_dir_all failed: ", 0), 0u);
}

// The entry is kept when the getting-started step cannot be saved, and the
// failure is logged rather than lost.
TEST_F(History, AFailedOnboardingSaveIsLoggedAndTheEntryKept) {
  // The capture has to exist before the add, or the warning would be logged without being
  // recorded.
  log::Capture logs;
  ASSERT_TRUE(fs::write_file_atomic(dir.path() / "app_data", "x").ok());
  ASSERT_TRUE(add_history_entry(app, "kept").ok());
  EXPECT_EQ(load_recent_transcripts(app)->front().text, "kept");
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Could not save the getting-started step: create_dir_all failed: "));
}

// Which getting-started step an add completes.
TEST_F(History, AddAdvancesOnboarding) {
  struct Case {
    const char* rule;
    settings::OnboardingState before;
    // Without a value nothing is remembered, so the add has to ask the window for its present
    // focus.
    std::optional<bool> remembered;  // focus remembered at the recording's start
    bool focused_now;                // the main window's focus at the add
    settings::OnboardingState after;
  };
  const Case cases[] = {
      {"the first add, started elsewhere, sets step two and not step one",
       {},
       false,
       false,
       {false, true, false, false}},
      {"remembered focus counts: a start in the main window leaves step one to its page",
       {false, false, true, false},
       true,
       false,
       {false, false, true, false}},
      {"unfocused start after step three sets step two",
       {false, false, true, false},
       false,
       true,
       {false, true, true, false}},
      {"nothing remembered asks the window now",
       {true, false, false, false},
       std::nullopt,
       false,
       {true, true, false, false}},
      {"an unfocused add leaves the other flags alone",
       {false, false, false, true},
       false,
       false,
       {false, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(settings::update_settings(app, [&](AppSettings& s) {
                  s.onboarding = c.before;
                  return true;
                }).ok());
    // The window first gets the focus for the start of the recording, which is remembered, and
    // then the focus for the add. Where the two differ, the resulting flags show which was used:
    // the remembered one wins, and the present one counts only when nothing was remembered.
    windows->set_focused("main", c.remembered.value_or(false));
    if (c.remembered) history::remember_main_window_focus(app);
    windows->set_focused("main", c.focused_now);
    ASSERT_TRUE(add_history_entry(app, "t").ok());
    EXPECT_EQ(settings::load_settings(app).onboarding, c.after);
    // The add takes the remembered value away, so the focus from one recording cannot decide the
    // step for the next.
    EXPECT_FALSE(history::take_main_window_focused_at_start(app).has_value()) << "consumed";
  }
}

TEST_F(History, OnboardingWritesNothingWhenTheTargetIsSet) {
  // settings.json in the compact form: any write by the onboarding step
  // would turn it into the pretty form.
  AppSettings s;
  // Both flags are set in advance, so an add has nothing to change whether the window had focus or
  // not, and the loop tries both.
  s.onboarding.used_home_shortcut = true;
  s.onboarding.transcribed_outside_app = true;
  std::string compact = settings::settings_to_compact(s);
  ASSERT_TRUE(fs::create_dir_all(data).ok());
  ASSERT_TRUE(fs::write_file_atomic(data / "settings.json", compact).ok());
  for (bool focused : {true, false}) {
    windows->set_focused("main", focused);
    history::remember_main_window_focus(app);
    ASSERT_TRUE(add_history_entry(app, "t").ok());
    // Compares bytes, because a needless save would keep the same values and change only the
    // layout.
    EXPECT_EQ(*fs::read_file(data / "settings.json"), compact);
  }
}

}  // namespace
}  // namespace quorril::history
