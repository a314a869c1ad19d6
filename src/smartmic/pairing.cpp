/*
 * Keeps the list of paired phones in memory and mirrors it to a JSON store, and decides whether a
 * token presented by a phone still counts. Loading fills the list and issues a first token if it
 * ends up empty; later changes edit the list under devices_mu and hand the whole list to
 * save_paired_devices. Saving only sets the value in the store, so revocation and reset add a
 * flush through write_devices_now. Token checks read the list, compare creation time with the
 * configured lifetime and revoke what has run out. The date and UUID helpers supply the stored
 * texts.
 */
#include "smartmic/pairing.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include "core/json_io.h"
#include "core/kv_store.h"
#include "core/log.h"
#include "settings/settings.h"
#include "smartmic/messages.h"
#include "smartmic/state.h"

namespace quorril::smartmic {
namespace {

constexpr const char* kTarget = "quorril_lib::smartmic::pairing";
constexpr const char* kDevicesKey = "paired_devices";
constexpr std::string_view kSessionNamePrefix = "SmartMic-";

// Each caller opens the store afresh through the service, and the file is marked private here,
// before the caller can set or flush anything. Failure to reach the service or the data directory
// comes back as an error whose text the callers pass on or log.
Result<std::shared_ptr<KvStore>> open_store(const AppHandle& app) {
  auto service = app.state().get<KvStoreService>();
  if (!service) {
    return Error("Failed to open smartmic store: the key-value store service is not running");
  }
  auto dir = app.app_data_dir();
  if (!dir) return Error(fmt::format("Failed to open smartmic store: {}", dir.error().message()));
  auto store = service->store(*dir / kDevicesFile);
  store->set_private();
  return store;
}

// A revocation is on disk before anyone is told of it: the store's delayed
// write would leave a window in which a crash or a kill brings the token back
// at the next start.
Result<void> write_devices_now(const AppHandle& app) {
  // This flushes whatever value the store holds, so save_paired_devices has to run first, under
  // the same hold of devices_mu.
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  return (*store)->flush();
}

json::Json device_json(const PairedDevice& d) {
  // Keys in alphabetical order, as the file has always shown them.
  json::Json o = json::Json::object();
  o["created_at"] = d.created_at;
  o["last_connected"] = d.last_connected;
  o["name"] = d.name;
  o["token"] = d.token;
  return o;
}

// Accepts two shapes: an object with four string fields, or an array of exactly four strings in
// the order token, name, last_connected, created_at. Anything else gives nullopt, which makes
// load_paired_devices reject the whole list. Additional object keys are ignored and disappear at
// the next save, because device_json writes just these four.
std::optional<PairedDevice> device_from_json(const json::Json& v) {
  PairedDevice d;
  if (v.is_object()) {
    for (const char* k : {"token", "name", "last_connected", "created_at"}) {
      auto it = v.find(k);
      if (it == v.end() || !it->is_string()) return std::nullopt;
    }
    d.token = v["token"].get<std::string>();
    d.name = v["name"].get<std::string>();
    d.last_connected = v["last_connected"].get<std::string>();
    d.created_at = v["created_at"].get<std::string>();
    return d;
  }
  if (v.is_array() && v.size() == 4) {
    for (const auto& e : v) {
      if (!e.is_string()) return std::nullopt;
    }
    return PairedDevice{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(),
                        v[3].get<std::string>()};
  }
  return std::nullopt;
}

std::string now_text(const AppHandle& app) { return rfc3339_utc(app.clock()->system_now()); }

// last_connected starts empty because no phone has used the token yet. created_at is what
// validate_device_token later measures the lifetime from.
PairedDevice new_device(const AppHandle& app) {
  return PairedDevice{new_uuid_v4(), kInitialDeviceName, "", now_text(app)};
}

// Tells the phone in the slot `message` and closes its session, when the
// slot holds a phone that `matches`.
template <typename Match>
void cut_off_active(SmartMicState& state, const char* message, Match matches) {
  // The match, the message and the reset happen under one hold of active_mu, so the phone that is
  // told is the phone that was matched. The message is queued before finish() ends the outbound
  // channel, and the slot is emptied last because both calls go through it.
  std::lock_guard lock(state.active_mu);
  if (!state.active_device || !matches(*state.active_device)) return;
  send_to_device(state.active_device->outbound, serialize_server_message(ErrorMessage{message}));
  state.active_device->outbound->finish();
  state.active_device.reset();
}

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500'000'000 ns needs 3 (".500"),
// 1'500'000 ns needs 6 (".001500") and 1 ns needs 9.
int digits_needed(long nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. January of
  // year 0 becomes y = -1, which must land in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly count digits and moves pos only on success. After a failure out may be unset or
// half built, so the caller must not use it.
bool read_digits(std::string_view s, size_t& pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source is unavailable: refuse to issue a guessable token.
    std::abort();
  }
  // These two masks set the version digit to 4 and the top two bits of byte 8 to binary 10, as
  // UUID version 4 requires. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // The hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping and 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  long frac = static_cast<long>(ns % 1'000'000'000);
  // For times before 1970 the remainder is negative, so a second is borrowed to keep the fraction
  // positive. One nanosecond before the epoch becomes secs = -1 and frac = 999'999'999, printed as
  // 1969-12-31T23:59:59.999999999+00:00.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_seconds whole{seconds{secs}};
  const sys_days day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{date.year()},
                                unsigned{date.month()}, unsigned{date.day()}, clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  int digits = digits_needed(frac);
  if (digits == 3) out += fmt::format(".{:03}", frac / 1'000'000);
  if (digits == 6) out += fmt::format(".{:06}", frac / 1'000);
  if (digits == 9) out += fmt::format(".{:09}", frac);
  out += "+00:00";
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // Each check runs left to right and stops at the first failure, so the end of the text is tested
  // before s[pos++] reads a separator. The range checks on the numbers come later, once the whole
  // shape is known to be right.
  if (!read_digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, month) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, day) || pos >= s.size()) return std::nullopt;
  char sep = s[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!read_digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_digits(s, pos, 2, minute) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_digits(s, pos, 2, second)) return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 100'000'000 ns, so ".5" gives 500'000'000. After nine
    // digits scale has dropped to 0, so further digits are accepted but add nothing. A dot with no
    // digit after it is refused.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The zone is mandatory: a time without "Z" or an offset is refused rather than taken as UTC or
  // local time.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The sign is kept apart from the hour so that "-00:30" still counts as negative although its
    // hour is 0.
    int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' ||
        !read_digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the text invalid, trailing spaces included.
  if (pos != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  // Second 60 is let through for leap seconds. The sum below carries it over, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus offset gives UTC: 12:00 at "+02:00" subtracts 120 * 60 seconds and becomes
  // 10:00.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // Beyond what the clock's time points hold (about 292 years either side of 1970).
  if (secs < -9'000'000'000LL || secs > 9'000'000'000LL) return std::nullopt;
  using namespace std::chrono;
  // The sum is made in 64-bit nanoseconds; the limit above keeps it near 9.0e18, below the maximum
  // of about 9.22e18. A clock with coarser ticks drops the remainder.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal. They are answered here because an empty view may carry a null
  // pointer, which should not reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Replaces the stored list as a whole. The caller's lock also keeps saves in the order of the
// changes, so an older list cannot overwrite a newer one. Success means the value was handed to
// the store, not that it is on disk.
Result<void> save_paired_devices(const AppHandle& app, const std::vector<PairedDevice>& devices) {
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  json::Json list = json::Json::array();
  for (const auto& d : devices) list.push_back(device_json(d));
  (*store)->set(kDevicesKey, std::move(list));
  return {};
}

Result<void> load_paired_devices(const AppHandle& app, SmartMicState& state) {
  // There are three ways through: no stored value empties the list, a readable value replaces it,
  // and a store that cannot be opened or parsed leaves memory as it was and is only logged. Each
  // then meets the same test for an empty list.
  std::optional<std::string> failure;
  bool loaded = false;
  if (auto store = open_store(app); !store) {
    failure = store.error().message();
  } else if (auto value = (*store)->get(kDevicesKey); !value) {
    std::lock_guard lock(state.devices_mu);
    state.paired_devices.clear();
    loaded = true;
  } else {
    // Entries are collected aside and moved in only when all of them parsed, so one bad entry
    // cannot leave the list half replaced.
    std::vector<PairedDevice> devices;
    bool ok = value->is_array();
    if (ok) {
      for (const auto& e : *value) {
        auto d = device_from_json(e);
        if (!d) {
          ok = false;
          break;
        }
        devices.push_back(std::move(*d));
      }
    }
    if (!ok) {
      failure = "Failed to parse paired devices from store";
    } else {
      size_t n = devices.size();
      {
        std::lock_guard lock(state.devices_mu);
        state.paired_devices = std::move(devices);
      }
      loaded = true;
      QLOG_INFO(kTarget, "Loaded {} paired SmartMic device(s)", n);
    }
  }
  if (failure) QLOG_INFO(kTarget, "No paired devices loaded: {}", *failure);
  bool empty;
  {
    std::lock_guard lock(state.devices_mu);
    empty = state.paired_devices.empty();
    // An unreadable store is replaced by what memory holds from here on.
    state.devices_loaded = true;
  }
  (void)loaded;
  if (!empty) return {};
  // update_paired_device takes devices_mu itself, so the lock has to be released before this call.
  if (auto r = update_paired_device(app, state, new_device(app)); !r) {
    return Error(fmt::format("Failed to create initial pairing token: {}", r.error().message()),
                 r.error());
  }
  return {};
}

Result<void> ensure_paired_devices_loaded(const AppHandle& app, SmartMicState& state) {
  {
    std::lock_guard lock(state.devices_mu);
    if (state.devices_loaded) return {};
  }
  return load_paired_devices(app, state);
}

Result<void> update_paired_device(const AppHandle& app, SmartMicState& state,
                                  const PairedDevice& device) {
  std::lock_guard lock(state.devices_mu);
  bool found = false;
  for (auto& d : state.paired_devices) {
    if (d.token == device.token) {
      // Only the name and last_connected are taken over. created_at stays as it was, so
      // reconnecting does not restart the token's lifetime.
      d.name = device.name;
      d.last_connected = device.last_connected;
      found = true;
      break;
    }
  }
  if (!found) state.paired_devices.push_back(device);
  return save_paired_devices(app, state.paired_devices);
}

Result<bool> touch_paired_device(const AppHandle& app, SmartMicState& state,
                                 const std::string& token, const std::string& name,
                                 const std::string& last_connected) {
  // Lookup, change and save share one lock. Because a missing token is not added, a phone that was
  // revoked while it was connecting does not return to the list, which update_paired_device would
  // allow.
  std::lock_guard lock(state.devices_mu);
  for (auto& d : state.paired_devices) {
    if (d.token == token) {
      d.name = name;
      d.last_connected = last_connected;
      if (auto r = save_paired_devices(app, state.paired_devices); !r) return std::move(r).error();
      return true;
    }
  }
  return false;
}

Result<void> revoke_paired_device(const AppHandle& app, SmartMicState& state,
                                  const std::string& token) {
  Result<void> written;
  {
    std::lock_guard lock(state.devices_mu);
    // Removes duplicates of the token too. Removing the last device leaves the list empty:
    // pairing_target then reports that no token is available, until a load or a reset issues one.
    std::erase_if(state.paired_devices, [&](const PairedDevice& d) { return d.token == token; });
    if (auto r = save_paired_devices(app, state.paired_devices); !r) return r;
    written = write_devices_now(app);
  }
  // The token is refused from memory already; the phone is cut off even when
  // the file could not be written, and the caller learns of that failure.
  cut_off_active(state, "Device removed",
                 [&](const ActiveDevice& a) { return tokens_equal(a.token, token); });
  return written;
}

Result<void> reset_smartmic_tokens(const AppHandle& app, SmartMicState& state) {
  cut_off_active(state, "Token reset", [](const ActiveDevice&) { return true; });
  std::lock_guard lock(state.devices_mu);
  state.paired_devices.clear();
  // Memory has changed before the file is written. If the write fails the caller gets an error,
  // yet the old tokens are already gone from the list and the new one is in force.
  state.paired_devices.push_back(new_device(app));
  state.devices_loaded = true;
  auto r = save_paired_devices(app, state.paired_devices);
  if (r) r = write_devices_now(app);
  if (!r) return Error(fmt::format("Failed to reset tokens: {}", r.error().message()), r.error());
  QLOG_INFO(kTarget, "SmartMic tokens reset - all devices revoked");
  return {};
}

std::vector<PairedDevice> get_paired_devices(SmartMicState& state) {
  // The caller gets a copy, so it can go through the devices without the lock but does not see
  // later changes.
  std::lock_guard lock(state.devices_mu);
  return state.paired_devices;
}

bool is_token_listed(SmartMicState& state, std::string_view token) {
  std::lock_guard lock(state.devices_mu);
  bool listed = false;
  // The |= keeps comparing after a match, so the position of the token in the list does not change
  // how many entries are visited.
  for (const auto& d : state.paired_devices) listed |= tokens_equal(d.token, token);
  return listed;
}

std::string session_device_name(SmartMicState& state, std::string_view token) {
  {
    std::lock_guard lock(state.devices_mu);
    for (const auto& d : state.paired_devices) {
      // A session name is the 9-character prefix plus 8 more, such as "SmartMic-1a2b3c4d", 17 in
      // all. "Initial pairing token" fails this test, so a phone using the first token gets a
      // fresh name, which is not stored here.
      if (tokens_equal(d.token, token) && d.name.size() == kSessionNamePrefix.size() + 8 &&
          d.name.compare(0, kSessionNamePrefix.size(), kSessionNamePrefix) == 0) {
        return d.name;
      }
    }
  }
  // A name that tells nothing about the token: it is shown to other phones.
  return std::string(kSessionNamePrefix) + new_uuid_v4().substr(0, 8);
}

bool validate_device_token(const AppHandle& app, SmartMicState& state, const std::string& token) {
  uint64_t ttl = settings::load_settings(app).smartmic_token_ttl_hours.value_or(0);
  // The match is copied out so that the lock is free again before the clock is read and before
  // revoke_paired_device, which locks the same list.
  std::optional<PairedDevice> entry;
  {
    std::lock_guard lock(state.devices_mu);
    for (const auto& d : state.paired_devices) {
      // Every entry is compared, so the time taken tells nothing about the match.
      if (tokens_equal(d.token, token) && !entry) entry = d;
    }
  }
  if (!entry) return false;
  // A lifetime of 0, also used when the setting is absent, means tokens do not expire, and
  // created_at is not even read.
  if (ttl == 0) return true;
  auto created = parse_rfc3339(entry->created_at);
  bool expired = true;  // a creation time that cannot be read counts as expired
  if (created) {
    using namespace std::chrono;
    auto elapsed = app.clock()->system_now() - *created;
    // Lifetimes beyond what a time span can hold never run out.
    constexpr uint64_t kMaxHours = 2'562'047'788'015ULL;
    auto whole = duration_cast<seconds>(elapsed);
    // Rounds down to whole seconds even for a negative span, which occurs when created_at lies in
    // the future. With a lifetime of 1 hour the limit is 3600: exactly 3600 s is still valid,
    // while 3600.5 s gives whole 3600 plus a fraction and is expired.
    if (whole > elapsed) whole -= seconds(1);
    bool fraction = elapsed - whole > system_clock::duration::zero();
    int64_t limit = ttl <= kMaxHours ? static_cast<int64_t>(ttl) * 3600 : INT64_MAX;
    expired = ttl <= kMaxHours && (whole.count() > limit || (whole.count() == limit && fraction));
  }
  if (!expired) return true;
  QLOG_DEBUG(kTarget, "Token expired for device '{}' (TTL: {}h)", escape_for_log(entry->name), ttl);
  (void)revoke_paired_device(app, state, token);
  return false;
}

}  // namespace quorril::smartmic
