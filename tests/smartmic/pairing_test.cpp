// Paired devices and tokens: the store file, the first token, upserts,
// revocation and reset, the lifetime check, and the times they carry.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/kv_store.h"
#include "core/log.h"
#include "settings/settings.h"
#include "smartmic/pairing.h"
#include "smartmic/state.h"

namespace quorril::smartmic {
namespace {

using namespace std::chrono;

// Exercises the paired-device list in three places at once: in memory, in the key-value service,
// and in the file on disk. Tests write a file, load it into a state, change the list, then look at
// the list, the file and the queue of a phone that is connected. The service writes files with a
// delay, so the order of flushing, reloading and reading matters throughout. The time format and
// the token comparison, which the lifetime check and the lookups depend on, are tested alone at
// the end.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A delay of one millisecond keeps ordinary writes quick. The service is handed to the app's
    // state because the pairing functions receive only the app and must find it there.
    kv_ = std::make_shared<KvStoreService>(milliseconds(1));
    app_.state().manage(kv_);
  }
  std::filesystem::path file() const { return root_.path() / "app_data" / kDevicesFile; }
  // Flushes first, so that changes still waiting in the service are in the file before it is read.
  // A missing file gives a null value instead of a parse error.
  json::Json stored() {
    EXPECT_TRUE(kv_->flush_all().ok());
    auto text = fs::read_file(file());
    return text ? json::Json::parse(*text) : json::Json();
  }
  // Writes the file behind the service's back. If the service has already opened that file, the
  // test must call reload() afterwards, or it may go on with the values it holds. The temporary
  // stream closes at the end of the statement, so the text is complete on return.
  void store(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  void set_ttl(std::optional<uint64_t> hours) {
    auto s = settings::load_settings(app_);
    s.smartmic_token_ttl_hours = hours;
    ASSERT_TRUE(settings::save_settings(app_, s).ok());
  }

  // Must stay above app_, whose initializer uses this path; members are built in the order they
  // are declared and destroyed in reverse, so the folder also outlives the rest.
  fs::TempDir root_;
  AppHandle app_ = AppHandle::for_test(root_.path());
  std::shared_ptr<KvStoreService> kv_;
  SmartMicState state_;
};

TEST_F(Pairing, FirstStartIssuesOneToken) {
  // The empty string stands for no file, since the check below then skips writing one; the second
  // pass starts from a file with an empty list. Both must end with one new token.
  for (const char* initial : {"", R"({"paired_devices": []})"}) {
    SmartMicState state;
    if (*initial) store(initial);
    ASSERT_TRUE(load_paired_devices(app_, state).ok());
    auto devices = get_paired_devices(state);
    ASSERT_EQ(devices.size(), 1u);
    // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        devices[0].token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                     "[0-9a-f]{12}")));
    EXPECT_EQ(devices[0].name, kInitialDeviceName);
    EXPECT_EQ(devices[0].last_connected, "");
    EXPECT_EQ(devices[0].created_at, "2023-11-14T22:13:20+00:00");  // the test clock's now
    auto file_entry = stored()["paired_devices"][0];
    EXPECT_EQ(file_entry.begin().key(), "created_at");  // keys in alphabetical order
    EXPECT_EQ(file_entry["token"], devices[0].token);
    std::filesystem::remove(file());
    // Without this the service would still hold the first pass's device, and the second pass would
    // not begin from its own file.
    kv_->store(file())->reload();
  }
  using std::filesystem::perms;
  SmartMicState state;
  ASSERT_TRUE(load_paired_devices(app_, state).ok());
  (void)stored();
  // The file holds the tokens in plain text, so no one but its owner may read or write it. The
  // mask limits the comparison to the nine ordinary permission bits.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
}

TEST_F(Pairing, ReadsBothElementFormsAndRefusesBadOnes) {
  // The first element names its fields and carries an unknown x, which is ignored; the second
  // gives the same four fields by position.
  store(R"({"paired_devices":[{"token":"a","name":"A","last_connected":"","created_at":"","x":1},
                              ["b","B","",""]]})");
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  auto devices = get_paired_devices(state_);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1], (PairedDevice{"b", "B", "", ""}));

  log::Capture logs;
  SmartMicState fresh;
  // created_at is missing here. An empty value is accepted above, but a missing field makes the
  // list unreadable.
  store(R"({"paired_devices":[{"token":"a","name":"A","last_connected":""}]})");
  kv_->store(file())->reload();
  ASSERT_TRUE(load_paired_devices(app_, fresh).ok());
  EXPECT_TRUE(logs.contains("No paired devices loaded: Failed to parse paired devices from store"));
  ASSERT_EQ(get_paired_devices(fresh).size(), 1u);  // a first token replaces the unreadable value
  EXPECT_EQ(get_paired_devices(fresh)[0].name, kInitialDeviceName);
}

TEST_F(Pairing, UpsertKeepsPositionTokenAndCreationTime) {
  store(R"({"paired_devices":[["a","A","","2024-01-01T00:00:00+00:00"],["b","B","",""]]})");
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  // Token a is already listed, so its name and last connection change while the creation time
  // passed in is dropped. Token c below is new and goes to the end with the values given.
  ASSERT_TRUE(update_paired_device(app_, state_, {"a", "New", "now", "ignored"}).ok());
  ASSERT_TRUE(update_paired_device(app_, state_, {"c", "C", "t", ""}).ok());
  auto d = get_paired_devices(state_);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (PairedDevice{"a", "New", "now", "2024-01-01T00:00:00+00:00"}));
  EXPECT_EQ(d[2], (PairedDevice{"c", "C", "t", ""}));
  // A session only touches listed tokens.
  auto touched = touch_paired_device(app_, state_, "gone", "SmartMic-x", "t");
  ASSERT_TRUE(touched.ok());
  EXPECT_FALSE(*touched);
  EXPECT_EQ(get_paired_devices(state_).size(), 3u);
}

TEST_F(Pairing, RevokeRemovesEveryEntryAndCutsOffThatPhoneOnly) {
  // Token a appears twice, and one revocation has to remove both entries, leaving b.
  store(R"({"paired_devices":[["a","A","",""],["b","B","",""],["a","A2","",""]]})");
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  auto queue = std::make_shared<OutboundQueue>();
  state_.active_device = ActiveDevice{"b", "SmartMic-b", queue, 7};
  ASSERT_TRUE(revoke_paired_device(app_, state_, "a").ok());
  EXPECT_EQ(get_paired_devices(state_).size(), 1u);
  EXPECT_TRUE(state_.active_device);  // another phone is left alone
  EXPECT_EQ(queue->size(), 0u);
  ASSERT_TRUE(revoke_paired_device(app_, state_, "b").ok());
  EXPECT_FALSE(state_.active_device);
  EXPECT_EQ(queue->pop(), R"({"type":"error","message":"Device removed"})");
  EXPECT_TRUE(queue->finished());  // its session closes after that message
  // Removing the last device leaves an empty list in the file; unlike a reset, a revocation does
  // not issue a replacement.
  EXPECT_EQ(stored()["paired_devices"].size(), 0u);
}

// The store normally writes a while after a change; a revocation may not wait
// for that, or a crash in between brings the token back at the next start.
TEST_F(Pairing, RevocationIsOnDiskBeforeThePhoneIsTold) {
  // With an hour's delay, nothing reaches the disk during the test unless the call under test
  // writes it. kv_ still points at the old service, so stored() would flush the wrong one; that is
  // why the file is read directly here.
  app_.state().replace(std::make_shared<KvStoreService>(hours(1)));
  auto on_disk = [&] {
    auto text = fs::read_file(file());
    return text ? *text : std::string();
  };
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  ASSERT_TRUE(update_paired_device(app_, state_, {"a", "A", "", ""}).ok());
  ASSERT_TRUE(reset_smartmic_tokens(app_, state_).ok());
  std::string issued = get_paired_devices(state_)[0].token;
  EXPECT_NE(on_disk().find(issued), std::string::npos);
  // The quotes are part of the search, since the letter a alone could occur in the new token's
  // hexadecimal digits or in a field name.
  EXPECT_EQ(on_disk().find(R"("a")"), std::string::npos);

  ASSERT_TRUE(update_paired_device(app_, state_, {"b", "B", "", ""}).ok());
  auto queue = std::make_shared<OutboundQueue>();
  state_.active_device = ActiveDevice{"b", "SmartMic-b", queue, 3};
  ASSERT_TRUE(validate_device_token(app_, state_, "b"));
  ASSERT_TRUE(revoke_paired_device(app_, state_, "b").ok());
  EXPECT_FALSE(validate_device_token(app_, state_, "b"));
  EXPECT_EQ(on_disk().find(R"("b")"), std::string::npos);
  EXPECT_EQ(queue->pop(), R"({"type":"error","message":"Device removed"})");
}

// A file that cannot be written fails the removal, yet the token is refused
// and its phone cut off all the same.
TEST_F(Pairing, RevocationThatCannotBeWrittenStillCutsOffThePhone) {
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  std::string token = get_paired_devices(state_)[0].token;
  // Leaves no write pending that could put the file back once it is removed below.
  ASSERT_TRUE(kv_->flush_all().ok());
  std::filesystem::remove(file());
  // Writing to a path that is a folder fails whatever rights the user running the tests has, which
  // changed permissions would not ensure for root.
  std::filesystem::create_directory(file());  // a folder where the file goes
  auto queue = std::make_shared<OutboundQueue>();
  state_.active_device = ActiveDevice{token, "SmartMic-1", queue, 1};
  EXPECT_FALSE(revoke_paired_device(app_, state_, token).ok());
  // The list in memory decides this, so the token is refused although the write failed.
  EXPECT_FALSE(validate_device_token(app_, state_, token));
  EXPECT_FALSE(state_.active_device);
  EXPECT_EQ(queue->pop(), R"({"type":"error","message":"Device removed"})");
  std::filesystem::remove(file());
}

TEST_F(Pairing, ResetTellsThePhoneAndIssuesOneNewToken) {
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  std::string old = get_paired_devices(state_)[0].token;
  auto queue = std::make_shared<OutboundQueue>();
  state_.active_device = ActiveDevice{old, "SmartMic-1", queue, 1};
  log::Capture logs;
  ASSERT_TRUE(reset_smartmic_tokens(app_, state_).ok());
  EXPECT_FALSE(state_.active_device);
  EXPECT_EQ(queue->pop(), R"({"type":"error","message":"Token reset"})");
  auto d = get_paired_devices(state_);
  ASSERT_EQ(d.size(), 1u);
  // The count alone would also hold if the old token had been kept, so the token itself is
  // compared.
  EXPECT_NE(d[0].token, old);
  EXPECT_TRUE(logs.contains("SmartMic tokens reset - all devices revoked"));
}

TEST_F(Pairing, TokenLifetime) {
  // The test clock stands at 2023-11-14T22:13:20Z.
  store(R"({"paired_devices":[
      ["exact","E","","2023-11-13T22:13:20+00:00"],
      ["older","O","","2023-11-13T22:13:19.999999999+00:00"],
      ["empty","M","",""],
      ["junk","J","","yesterday"],
      ["zulu","Z","","2023-11-14T21:00:00.5z"]]})");
  ASSERT_TRUE(load_paired_devices(app_, state_).ok());
  // Without a lifetime the creation time does not matter, so even an empty or unreadable one
  // passes.
  set_ttl(std::nullopt);
  for (const char* t : {"exact", "older", "empty", "junk"}) {
    EXPECT_TRUE(validate_device_token(app_, state_, t)) << t;
  }
  EXPECT_FALSE(validate_device_token(app_, state_, "unknown"));
  // Zero also means no limit, not immediate expiry.
  set_ttl(0);
  EXPECT_TRUE(validate_device_token(app_, state_, "older"));
  set_ttl(24);
  EXPECT_TRUE(validate_device_token(app_, state_, "exact"));
  EXPECT_TRUE(validate_device_token(app_, state_, "zulu"));
  // The expiry message is captured after lowering the threshold to Debug. The level is shared by
  // the whole process, so it is set back to Info below.
  log::set_max_level(log::Level::Debug);
  log::Capture logs;
  EXPECT_FALSE(validate_device_token(app_, state_, "older"));
  EXPECT_TRUE(logs.contains("Token expired for device 'O' (TTL: 24h)"));
  // With a lifetime set, a creation time that cannot be read counts as expired.
  EXPECT_FALSE(validate_device_token(app_, state_, "empty"));
  EXPECT_FALSE(validate_device_token(app_, state_, "junk"));
  log::set_max_level(log::Level::Info);
  auto left = get_paired_devices(state_);
  // A failed lifetime check also removes the device: older, empty and junk are gone, leaving exact
  // and zulu, in memory and in the file.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].token, "exact");
  EXPECT_EQ(stored()["paired_devices"].size(), 2u);
  // Turned into seconds, this many hours would overflow 64 bits, so the check has to handle it
  // without a plain multiplication.
  set_ttl(UINT64_MAX);  // beyond any time span: never runs out
  EXPECT_TRUE(validate_device_token(app_, state_, "exact"));
}

TEST(Rfc3339, WritesTheFewestFractionDigits) {
  auto base = system_clock::time_point(seconds(1'700'000'000));
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  // The fraction is written in groups of three digits, so 120 ms gives .120, not .12; 5
  // microseconds need six digits and 7 nanoseconds need nine.
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  // A space may stand in for the T, and the offset is subtracted: 23:13:20.120 at +01:00 is
  // 22:13:20.120 in UTC.
  EXPECT_EQ(parse_rfc3339("2023-11-14 23:13:20.120+01:00"), base + milliseconds(120));
  // In order: no offset, a day that 2023 lacks because it is no leap year, an offset hour past 23,
  // text after the end, and nothing at all.
  for (const char* bad : {"2023-11-14T22:13:20", "2023-02-29T00:00:00Z",
                          "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zx", ""}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Tokens, ComparedWholly) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  // One token being the beginning of the other is not enough; the lengths must match too.
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_TRUE(tokens_equal("", ""));
}

}  // namespace
}  // namespace quorril::smartmic
