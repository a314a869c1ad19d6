/*
 * Converts between binding text such as "ctrl+shift+a" and lists of Windows virtual-key codes.
 * Parsing splits the text at plus signs, normalises each part and looks it up in the constant
 * tables; naming goes back through a separate table, so an alias such as "control" returns as
 * "ctrl". Punctuation passes through scan codes in both directions, so a key position keeps its
 * name while its code follows the layout. Nothing here keeps state between calls, and the layout
 * pointer may be null.
 */
#include "shortcuts/types.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/key_layout.h"

namespace quorril::shortcuts {
namespace {

// One punctuation key: its position as a scan code, and the virtual-key code used when there is no
// layout or the layout has no code for that position.
struct Punctuation {
  const char* name;
  std::array<const char*, 2> forms;  // single-character forms (nullptr: none)
  uint32_t scan_code;
  uint32_t fallback_vk;
};

// Scan codes must stay unique here, because vk_to_key_name returns the first row that matches one.
constexpr std::array<Punctuation, 12> kPunctuation{{
    {"minus", {"-", nullptr}, 12, 189},
    {"equal", {"=", nullptr}, 13, 187},
    {"bracketleft", {"[", nullptr}, 26, 219},
    {"bracketright", {"]", nullptr}, 27, 221},
    {"semicolon", {";", nullptr}, 39, 186},
    {"quote", {"'", nullptr}, 40, 222},
    {"backquote", {"`", "\xC2\xB2"}, 41, 192},
    {"backslash", {"\\", nullptr}, 43, 220},
    {"comma", {",", nullptr}, 51, 188},
    {"period", {".", nullptr}, 52, 190},
    {"slash", {"/", nullptr}, 53, 191},
    {"intlbackslash", {"<", ">"}, 86, 226},
}};

struct Named {
  const char* name;
  uint32_t vk;
};

// Names of the fixed keys as parsed (several names may share a code).
constexpr std::array<Named, 40> kParseNames{{
    {"ctrl", 17},     {"control", 17},   {"shift", 16},       {"alt", 18},
    {"menu", 18},     {"win", 91},       {"super", 91},       {"cmd", 91},
    {"command", 91},  {"meta", 91},      {"space", 32},       {"enter", 13},
    {"return", 13},   {"escape", 27},    {"esc", 27},         {"tab", 9},
    {"backspace", 8}, {"delete", 46},    {"del", 46},         {"insert", 45},
    {"ins", 45},      {"home", 36},      {"end", 35},         {"pageup", 33},
    {"pagedown", 34}, {"arrowup", 38},   {"up", 38},          {"arrowdown", 40},
    {"down", 40},     {"arrowleft", 37}, {"left", 37},        {"arrowright", 39},
    {"right", 39},    {"pause", 19},     {"scrolllock", 145}, {"kpmultiply", 106},
    {"kpplus", 107},  {"kpminus", 109},  {"kpdivide", 111},   {"mousebutton1", 1},
}};

// Code 3 is absent because Windows gives it to the cancel key, not to a mouse button.
constexpr std::array<Named, 4> kMouseNames{
    {{"mousebutton2", 2}, {"mousebutton3", 4}, {"mousebutton4", 5}, {"mousebutton5", 6}}};

// Canonical names of the fixed keys.
constexpr std::array<Named, 30> kCanonicalNames{{
    {"mousebutton1", 1}, {"mousebutton2", 2}, {"mousebutton3", 4}, {"mousebutton4", 5},
    {"mousebutton5", 6}, {"backspace", 8},    {"tab", 9},          {"enter", 13},
    {"shift", 16},       {"ctrl", 17},        {"alt", 18},         {"pause", 19},
    {"escape", 27},      {"space", 32},       {"pageup", 33},      {"pagedown", 34},
    {"end", 35},         {"home", 36},        {"arrowleft", 37},   {"arrowup", 38},
    {"arrowright", 39},  {"arrowdown", 40},   {"insert", 45},      {"delete", 46},
    {"win", 91},         {"kpmultiply", 106}, {"kpplus", 107},     {"kpminus", 109},
    {"kpdivide", 111},   {"scrolllock", 145},
}};

// Names of the punctuation codes when the layout places the code elsewhere.
constexpr std::array<Named, 12> kPunctuationByVk{{{"semicolon", 186},
                                                  {"equal", 187},
                                                  {"comma", 188},
                                                  {"minus", 189},
                                                  {"period", 190},
                                                  {"slash", 191},
                                                  {"backquote", 192},
                                                  {"bracketleft", 219},
                                                  {"backslash", 220},
                                                  {"bracketright", 221},
                                                  {"quote", 222},
                                                  {"intlbackslash", 226}}};

// The ranges cover exactly the twelve codes of kPunctuationByVk (seven, four and one); a code
// added there must be added here too, or vk_to_key_name never consults the table for it.
bool is_punctuation_vk(uint32_t vk) {
  return (vk >= 186 && vk <= 192) || (vk >= 219 && vk <= 222) || vk == 226;
}

// The layout's answer wins, and 0 from it means no code at that position. A layout may hold a
// letter there; the binding then stores the letter's code, and vk_to_key_name shows that letter
// instead of the punctuation name.
uint32_t resolve_punctuation(const Punctuation& p, platform::KeyLayout* layout) {
  if (layout != nullptr) {
    uint32_t vk = layout->scan_code_to_vk(p.scan_code);
    if (vk != 0) return vk;
    return p.fallback_vk;
  }
  return p.fallback_vk;
}

// Trims Unicode white space and applies the full lower-case mapping.
std::string normalise_part(std::string_view part) {
  // Malformed UTF-8 becomes U+FFFD here, which no table contains, so such a part makes
  // parse_binding reject the whole text.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end) {
    UChar32 c = u.char32At(begin);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    // Steps by a whole code point, which can take two UTF-16 units.
    begin += U16_LENGTH(c);
  }
  // `end` is exclusive, so the loop first moves back one code point and then tests it. A part of
  // white space only ends with begin == end and gives an empty string.
  while (end > begin) {
    int32_t start = u.moveIndex32(end, -1);
    UChar32 c = u.char32At(start);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = start;
  }
  icu::UnicodeString trimmed(u, begin, end - begin);
  // The root locale keeps the result independent of the user's language: Turkish rules would turn
  // the "I" of "INSERT" into a dotless i, and the name would no longer match.
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

// Expects a name already passed through normalise_part, as upper case matches nothing. No value
// means the name is outside the vocabulary.
std::optional<uint32_t> lookup(const std::string& name, platform::KeyLayout* layout) {
  if (name.empty()) return std::nullopt;
  if (name.size() == 1) {
    char c = name[0];
    // Letters and digits map to their ASCII upper-case codes: "a" gives 65, "z" gives 90, "0"
    // gives 48.
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 65);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 48);
  }
  for (const auto& p : kPunctuation) {
    if (name == p.name) return resolve_punctuation(p, layout);
    for (const char* form : p.forms) {
      if (form != nullptr && name == form) return resolve_punctuation(p, layout);
    }
  }
  for (const auto& n : kParseNames) {
    if (name == n.name) return n.vk;
  }
  for (const auto& n : kMouseNames) {
    if (name == n.name) return n.vk;
  }
  // Reads a prefix followed by one or two digits without a leading zero: "f12" gives 12, while
  // "f01", "f100" and "f21" give nothing. The length test comes first so that digits[0] exists.
  auto numbered = [&](std::string_view prefix, int lo, int hi) -> std::optional<int> {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
      return std::nullopt;
    std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size());
    if (digits.size() > 2 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
    int v = 0;
    for (char d : digits) {
      if (d < '0' || d > '9') return std::nullopt;
      v = v * 10 + (d - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  // "f1" gives 112 and "f20" gives 131, the same range vk_to_key_name turns back into names.
  if (auto f = numbered("f", 1, 20)) return static_cast<uint32_t>(111 + *f);
  // "kp0" to "kp9" give 96 to 105; the worded keypad names such as "kpplus" were already found in
  // kParseNames.
  if (name.size() == 3 && name[0] == 'k' && name[1] == 'p' && name[2] >= '0' && name[2] <= '9') {
    return static_cast<uint32_t>(96 + (name[2] - '0'));
  }
  return std::nullopt;
}

}  // namespace

std::string action_debug_text(ShortcutAction action, uint32_t index) {
  switch (action) {
    case ShortcutAction::StartRecording:
      return "StartRecording";
    case ShortcutAction::StartRecordingCommand:
      return "StartRecordingCommand";
    case ShortcutAction::PasteLastTranscript:
      return "PasteLastTranscript";
    case ShortcutAction::StartRecordingLlmMode:
      return fmt::format("StartRecordingLlmMode({})", index);
    case ShortcutAction::TransformSelectionLlmMode:
      return fmt::format("TransformSelectionLlmMode({})", index);
    case ShortcutAction::CancelRecording:
      return "CancelRecording";
    case ShortcutAction::ToggleVoiceMode:
      return "ToggleVoiceMode";
  }
  // Reached only by a value outside the enumeration, for instance one cast from a number.
  return "Unknown";
}

bool is_recording_action(ShortcutAction action) {
  return action == ShortcutAction::StartRecording ||
         action == ShortcutAction::StartRecordingCommand ||
         action == ShortcutAction::StartRecordingLlmMode;
}

// A plus sign is always a separator and can't name a key: "ctrl++" splits into "ctrl" and two
// empty parts and gives {17}.
KeyList parse_binding(std::string_view text, platform::KeyLayout* layout) {
  KeyList keys;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view part =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string name = normalise_part(part);
    if (!name.empty()) {
      auto vk = lookup(name, layout);
      // One part outside the vocabulary spoils the whole chord: keeping the
      // rest would leave a bare modifier that fires on every use of it.
      if (!vk) return {};
      // Duplicates are compared by code, not by name, so "ctrl+control+a" gives {17, 65}.
      if (std::find(keys.begin(), keys.end(), *vk) == keys.end()) keys.push_back(*vk);
    }
    // Tested after the part is handled, so the text behind the last plus sign, or a text without
    // one, is still read.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

std::string vk_to_key_name(uint32_t vk, platform::KeyLayout* layout) {
  if (is_punctuation_vk(vk)) {
    // Zero matches no row of kPunctuation, so a code whose position stays unknown falls through to
    // the table by code.
    uint32_t scan = 0;
    if (layout != nullptr) {
      scan = layout->vk_to_scan_code(vk);
    } else {
      for (const auto& p : kPunctuation) {
        if (p.fallback_vk == vk) scan = p.scan_code;
      }
    }
    // The position decides the name, so a binding reads back under the name it was parsed from
    // even when the layout gives that position another punctuation code.
    for (const auto& p : kPunctuation) {
      if (p.scan_code == scan) return p.name;
    }
    for (const auto& n : kPunctuationByVk) {
      if (n.vk == vk) return n.name;
    }
  }
  if (vk >= 65 && vk <= 90) return std::string(1, static_cast<char>('a' + (vk - 65)));
  if (vk >= 48 && vk <= 57) return std::string(1, static_cast<char>('0' + (vk - 48)));
  if (vk >= 96 && vk <= 105) return fmt::format("kp{}", vk - 96);
  if (vk >= 112 && vk <= 131) return fmt::format("f{}", vk - 111);
  for (const auto& n : kCanonicalNames) {
    if (n.vk == vk) return n.name;
  }
  // Keeps the number visible for codes without a name, but parse_binding doesn't accept this form:
  // "key20" gives an empty list.
  return fmt::format("key{}", vk);
}

std::string vk_list_to_key_names(const KeyList& keys, platform::KeyLayout* layout) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '+';
    out += vk_to_key_name(keys[i], layout);
  }
  return out;
}

platform::KeyLayout* active_layout(const AppHandle& app) {
  // The registry keeps the layout alive for the life of the context.
  return app.state().get<platform::KeyLayout>().get();
}

}  // namespace quorril::shortcuts
