/*
 * Identifies microphones, builds the list a user chooses from, and keeps the stored choice and the
 * cached device in step. Listing passes each device of the registered audio host through a format
 * test and a relevance test, then gives it an identity and a label; clashing labels are told apart
 * only once the whole list is known. Selection and start-up migration both look the device up by
 * identity or display name and put the result in the shared cache. Text is compared in lower case
 * with root-locale rules, so results do not depend on the user's language.
 */
#include "audio/microphone.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {
constexpr const char* kLog = "quorril_lib::audio::microphone";

using platform::DeviceKind;
using platform::InterfaceKind;
using platform::SampleFormat;

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Strips Unicode white space from both ends, one code point at a time. The index moves on a copy,
// and the bound follows only once the character has proved to be white space; an invalid byte ends
// the trimming and is kept.
std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c = 0;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// True for text with both braces, or when at least half of its ASCII letters and digits could be
// hexadecimal. Hyphens add to the hexadecimal side only: "00-1f-3a" gives 6 against 8 and passes,
// while "USB Audio" gives 8 against 3 and does not. Text without ASCII letters or digits is not an
// identifier, unless it has the braces.
bool looks_like_identifier(const std::string& t) {
  if (t.find('{') != std::string::npos && t.find('}') != std::string::npos) return true;
  size_t alnum = 0, hexish = 0;
  for (unsigned char c : t) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || letter) ++alnum;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-') ++hexish;
  }
  return alnum > 0 && alnum <= 2 * hexish;
}

// The last `n` Unicode scalar values of `text`, or all of it.
std::string last_chars(const std::string& text, size_t n) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(text.size());
  size_t count = 0;
  while (i > 0 && count < n) {
    UChar32 c = 0;
    // Steps back over whole characters, so the cut cannot fall inside a multi-byte sequence.
    U8_PREV(s, 0, i, c);
    ++count;
  }
  return text.substr(static_cast<size_t>(i));
}

bool usable_format(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U8 ||
         f == SampleFormat::U16 || f == SampleFormat::F32;
}

// One supported configuration with a channel and a usable format is enough. The default
// configuration is the fallback both when the list cannot be read and when nothing in it fits.
bool usable_input(const platform::InputDevice& device) {
  if (auto configs = device.supported_input_configs(); configs.ok()) {
    for (const auto& c : *configs) {
      if (c.channels >= 1 && usable_format(c.format)) return true;
    }
  }
  auto def = device.default_input_config();
  return def.ok() && usable_format(def->format);
}

bool relevant(const platform::InputDevice& device) {
  auto d = device.description();
  if (!d.ok()) return false;
  if (d->device_kind == DeviceKind::Unclassified &&
      d->interface_kind == InterfaceKind::Unclassified) {
    // With neither kind known, the driver text decides: a device without one is kept, otherwise
    // only "sysdefault:" entries are. This drops the other driver names of unclassified devices.
    return !d->driver || d->driver->starts_with("sysdefault:");
  }
  switch (d->interface_kind) {
    case InterfaceKind::Hdmi:
    case InterfaceKind::Spdif:
    case InterfaceKind::Network:
    case InterfaceKind::DisplayPort:
      return false;
    default:
      return true;
  }
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

std::shared_ptr<platform::AudioHost> audio_host(const AppHandle& app) {
  auto host = app.state().get<platform::AudioHost>();
  if (!host) QLOG_WARN(kLog, "No audio host registered");
  return host;
}

std::optional<std::string> device_id_string(const platform::AudioHost& host,
                                            const platform::InputDevice& device) {
  auto id = device.id();
  if (!id.ok()) return std::nullopt;
  return lower(host.name()) + ":" + *id;
}

std::optional<std::string> device_display_name(const platform::InputDevice& device) {
  auto d = device.description();
  if (!d.ok()) return std::nullopt;
  return d->name;
}

std::optional<InputDevicePtr> find_input_device_by_id(const AppHandle& app, const std::string& id) {
  auto host = audio_host(app);
  if (!host) return std::nullopt;
  auto devices = host->input_devices();
  if (!devices.ok()) return std::nullopt;
  for (const auto& device : *devices) {
    // A failed read gives an empty optional, which equals no string, so such a device is passed
    // over. Both tests run on one device before the next is looked at.
    if (device_id_string(*host, *device) == id) return device;
    if (device_display_name(*device) == id) return device;
  }
  return std::nullopt;
}

// Picks the most telling alternative text and either shows it alone or adds it in brackets to the
// name. For "Microphone" with the alternative "USB Headset Microphone" the score is 3 + 2 + 1 = 6,
// and the alternative is shown alone; "Webcam" with "Desk Unit" scores 3 + 1 = 4 and gives "Webcam
// (Desk Unit)".
std::string device_label(const platform::DeviceDescription& description) {
  const std::string name_t = trim(description.name);
  const std::string name_l = lower(name_t);

  std::optional<std::string> best;
  // Starting below zero lets even a text that scores 0 be chosen when there is nothing better.
  int best_score = -1;
  for (const auto& alt : description.extended) {
    std::string t = trim(alt);
    if (t.empty()) continue;
    const std::string t_l = lower(t);
    if (t_l == name_l) continue;
    int score = looks_like_identifier(t) ? 0 : 3;
    if (contains(name_l, t_l) || contains(t_l, name_l)) score += 2;
    // The lengths are in bytes, so accented letters count more than once.
    if (t.size() >= 4 && t.size() <= 96) score += 1;
    // The strict comparison keeps the first of several equally good texts.
    if (score > best_score) {
      best_score = score;
      best = std::move(t);
    }
  }
  if (best) {
    static const std::set<std::string> kGeneric = {"line in", "default", "microfone", "microphone",
                                                   "microphone array"};
    const std::string b_l = lower(*best);
    // Brackets would only repeat words when one text contains the other, and a generic name tells
    // the user nothing. An empty name is contained in any text, so it gives way as well.
    if (kGeneric.count(name_l) > 0 || contains(name_l, b_l) || contains(b_l, name_l)) return *best;
    return fmt::format("{} ({})", name_t, *best);
  }

  std::vector<std::optional<std::string>> sources;
  sources.push_back(description.other_details.size() > 0
                        ? std::optional(description.other_details[0])
                        : std::nullopt);
  sources.push_back(description.driver);
  sources.push_back(description.other_details.size() > 1
                        ? std::optional(description.other_details[1])
                        : std::nullopt);
  std::vector<std::string> details;
  for (const auto& s : sources) {
    if (!s) continue;
    std::string t = trim(*s);
    if (t.empty() || lower(t) == name_l) continue;
    details.push_back(std::move(t));
  }
  // Sorting makes the label independent of which source a detail came from, and puts equal texts
  // side by side, as unique() needs.
  std::sort(details.begin(), details.end());
  details.erase(std::unique(details.begin(), details.end()), details.end());
  if (details.empty()) return name_t;
  return fmt::format("{} ({})", name_t, fmt::join(details, " | "));
}

std::vector<MicrophoneEntry> get_mic_list(const AppHandle& app) {
  auto host = audio_host(app);
  if (!host) return {};
  std::optional<std::string> default_id;
  // Without a default device, or with one whose identifier cannot be read, the list simply stays
  // in the host's order.
  if (auto def = host->default_input_device()) default_id = device_id_string(*host, **def);
  auto devices = host->input_devices();
  if (!devices.ok()) return {};

  std::vector<MicrophoneEntry> entries;
  std::set<std::string> taken;
  for (const auto& device : *devices) {
    const auto display = device_display_name(*device);
    auto desc = device->description();
    const std::optional<std::string> driver = desc.ok() ? desc->driver : std::nullopt;
    if (!usable_input(*device)) {
      QLOG_DEBUG(kLog, "Mic filtered (invalid input): {} (driver: {})", optional_text(display),
                 optional_text(driver));
      continue;
    }
    if (!relevant(*device)) {
      QLOG_DEBUG(kLog, "Mic filtered (not relevant): {} (driver: {})", optional_text(display),
                 optional_text(driver));
      continue;
    }
    auto id = device_id_string(*host, *device);
    // An identity is marked as taken only on acceptance, so a device filtered out above does not
    // block a later one with the same identity.
    if (!id || taken.count(*id) > 0) continue;
    auto again = device->description();
    std::string label = again.ok() ? device_label(*again) : *id;
    QLOG_DEBUG(kLog, "Mic accepted: {} (id: {}, driver: {})", label, *id, optional_text(driver));
    taken.insert(*id);
    entries.push_back({*id, std::move(label)});
  }

  // Counting is finished before any label changes, so every member of a clash gets a suffix, the
  // first one included. Two "Headset" entries, one with an id ending in "input.usb-0", become
  // "Headset [ut.usb-0]" and its counterpart.
  std::map<std::string, size_t> counts;
  for (const auto& e : entries) ++counts[e.label];
  for (auto& e : entries) {
    if (counts[e.label] >= 2) e.label = fmt::format("{} [{}]", e.label, last_chars(e.id, 8));
  }
  if (default_id) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.id == *default_id; });
    // Moves just the default to the front and shifts those before it by one: A, B, C with C as
    // default becomes C, A, B.
    if (it != entries.end()) std::rotate(entries.begin(), it, it + 1);
  }
  return entries;
}

void set_cached_input_device(const AppHandle& app, std::optional<InputDevicePtr> device) {
  auto cache = app.state().get<CachedInputDevice>();
  if (!cache) {
    app.state().manage(std::make_shared<CachedInputDevice>());
    // Read back from the state, so the device is set on the object that other readers get from
    // there.
    cache = app.state().get<CachedInputDevice>();
  }
  cache->set(std::move(device));
}

void migrate_mic_id(const AppHandle& app, const std::string& stored_mic_id) {
  auto device = find_input_device_by_id(app, stored_mic_id);
  // When the device is not found, for instance because it is unplugged, the stored choice and the
  // cache both stay as they are.
  if (!device) return;
  auto host = audio_host(app);
  auto id = host ? device_id_string(*host, **device) : std::nullopt;
  if (id && *id != stored_mic_id) {
    auto r = settings::update_settings(app, [&](settings::AppSettings& s) {
      // Only the stored name this start read is replaced; a selection made
      // meanwhile stays.
      if (s.mic_id != stored_mic_id) return false;
      s.mic_id = *id;
      return true;
    });
    if (r.ok()) {
      QLOG_INFO(kLog, "Migrated mic_id from display name to device ID: {}", *id);
    } else {
      QLOG_WARN(kLog, "Failed to migrate mic_id: {}", r.error().full());
    }
  }
  // Reached after a failed save too, and when the stored value was already an identity, so the
  // device found is cached in each case.
  set_cached_input_device(app, device);
  QLOG_INFO(kLog, "Microphone cache initialized: {}", stored_mic_id);
}

Result<void> set_current_mic_id(const AppHandle& app, const std::optional<std::string>& mic_id,
                                const std::optional<std::string>& mic_label) {
  auto saved = settings::update_settings(app, [&](settings::AppSettings& s) {
    s.mic_id = mic_id;
    s.mic_label = mic_label;
    return true;
  });
  // Saving comes first: if it fails, the cache still holds the device of the previous choice.
  if (!saved.ok()) return std::move(saved).error();
  if (!mic_id) {
    set_cached_input_device(app, std::nullopt);
  } else {
    // An id that matches no present device stays stored, but the cache is emptied, so the former
    // device is not used in its place.
    set_cached_input_device(app, find_input_device_by_id(app, *mic_id));
    QLOG_INFO(kLog, "Microphone selection updated: {}", *mic_id);
  }
  return {};
}

}  // namespace quorril::audio
