/*
 * Finds configured phrases in transcripts and runs their actions. build_wake_word_phrases turns
 * the settings into an ordered list; handle_wake_word walks it against the words of one transcript
 * and acts on the first phrase that fits the recording state. Start phrases pass a mode guard and
 * go on to start_recording_from_wake_word; the others cancel the recording or end it through
 * finish_by_phrase, which may press Enter afterwards. Recording itself is reached through the
 * shortcut dependencies record, and everything runs on the caller's thread, which is held until
 * the action returns.
 */
#include "wake_word/wake_word.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "platform/input.h"
#include "settings/settings.h"
#include "history/focus.h"
#include "shortcuts/guards.h"
#include "shortcuts/shortcuts.h"
#include "utils/input_session.h"
#include "wake_word/types.h"

namespace quorril::wake_word {
namespace {

using shortcuts::shortcut_dependencies;
using shortcuts::RecordingTrigger;

// Splits at plain spaces only, the one separator normalize_phrase leaves; blank text gives no
// words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// UTF-8 to code points (normalised phrases are valid UTF-8).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence. An unexpected byte counts as one character,
    // so the loop always advances.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Edit distance kept in a single row: before round i, row[j] is the distance between the first i -
// 1 characters of a and the first j of b. "jovrek" against "jovrak" gives 1.
size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is the diagonal of the next column, so it must be saved before row[j] is
      // overwritten.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

bool phrase_found(const std::vector<std::string>& transcript,
                  const std::vector<std::string>& phrase) {
  // A phrase of punctuation alone, such as "!!!", is not blank in the settings but normalises to
  // no words; without this test it would match every transcript.
  if (phrase.empty() || phrase.size() > transcript.size()) return false;
  for (size_t start = 0; start + phrase.size() <= transcript.size(); ++start) {
    bool all = true;
    for (size_t k = 0; k < phrase.size() && all; ++k)
      all = words_match(transcript[start + k], phrase[k]);
    if (all) return true;
  }
  return false;
}

// Ends the recording. The phrase is handed over before the stop because stop_and_transcribe
// receives only the application handle.
void finish_by_phrase(const AppHandle& app, const std::string& phrase_text, bool submit) {
  const auto& n = shortcut_dependencies(app);
  (void)app.events()->emit_all("wake-word-detected", nullptr);
  n.set_wake_word_started(app, false);
  n.set_trailing_wake_phrase(app, phrase_text);
  shortcuts::set_active_trigger(app, RecordingTrigger::None);
  const bool produced = n.stop_and_transcribe(app);
  if (!submit) return;
  // Without new text, Enter would submit whatever already stands in the focused field.
  if (!produced) {
    QLOG_WARN(kWakeWordTarget, "Submit wake word: no transcription produced, skipping Enter");
    return;
  }
  app.clock()->sleep_for(std::chrono::milliseconds(200));
  if (auto r = simulate_enter_key(app); !r.ok()) {
    QLOG_ERROR(kWakeWordTarget, "Failed to simulate Enter key: {}", r.error().full());
  } else {
    QLOG_INFO(kWakeWordTarget, "Submit wake word auto-enter handler completed");
  }
}

const char* record_mode_name(ProcessingMode mode) {
  return mode == ProcessingMode::Command ? "Command"
         : mode == ProcessingMode::Llm   ? "Llm"
                                         : "Standard";
}

}  // namespace

std::vector<WakeWordPhrase> build_wake_word_phrases(const settings::AppSettings& s,
                                                    const shortcuts::LlmSettingsView& llm) {
  std::vector<WakeWordPhrase> out;
  auto add = [&](const std::string& text, WakeWordAction action) {
    if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
    out.push_back({normalize_phrase(text), action});
  };
  add(s.wake_word_record, Record{ProcessingMode::Standard});
  // The action stores the mode's position in this list, so phrases built before the modes are
  // reordered or removed point at the wrong mode.
  for (size_t i = 0; i < llm.modes.size(); ++i) add(llm.modes[i].wake_word, LlmMode{i});
  add(s.wake_word_command, Record{ProcessingMode::Command});
  add(s.wake_word_cancel, Cancel{});
  add(s.wake_word_validate, Validate{});
  add(s.wake_word_submit, Submit{});
  // Longer phrases go first because a short one can be part of them: with "jovrek" and "jovrek
  // mail" configured, hearing "jovrek mail" must run the second. Ties keep the order of the calls
  // above.
  std::stable_sort(out.begin(), out.end(), [](const WakeWordPhrase& a, const WakeWordPhrase& b) {
    return split_words(a.phrase).size() > split_words(b.phrase).size();
  });
  return out;
}

bool words_match(std::string_view heard, std::string_view expected) {
  const std::u32string e = code_points(expected);
  // The tolerance follows the configured word, not the heard one. "jovrek" has 6 characters and
  // allows 1 edit: "jovrak" matches, "jobrak" with 2 does not. "ok" must be heard exactly.
  const size_t tolerance = e.size() <= 3 ? 0 : e.size() <= 7 ? 1 : 2;
  return levenshtein(code_points(heard), e) <= tolerance;
}

bool handle_wake_word(const AppHandle& app, const std::string& text, const std::string& normalized,
                      const std::vector<WakeWordPhrase>& phrases, const std::string& source) {
  const auto& n = shortcut_dependencies(app);
  const bool recording = n.recording_active(app);
  const auto words = split_words(normalized);
  for (const auto& p : phrases) {
    const bool starts =
        std::holds_alternative<Record>(p.action) || std::holds_alternative<LlmMode>(p.action);
    if (starts == recording) continue;  // the state does not fit this action
    if (!phrase_found(words, split_words(p.phrase))) continue;
    if (const auto* r = std::get_if<Record>(&p.action)) {
      QLOG_INFO(kWakeWordTarget, "Wake word detected ({}): \"{}\" -> mode {}", source, text,
                record_mode_name(r->mode));
      // A refusal by the guard still counts as handled, so no shorter phrase is tried in its
      // place.
      if (r->mode == ProcessingMode::Command && shortcuts::check_command_mode(app, true))
        return true;
      (void)app.events()->emit_all("wake-word-detected", nullptr);
      start_recording_from_wake_word(app, r->mode);
    } else if (const auto* m = std::get_if<LlmMode>(&p.action)) {
      QLOG_INFO(kWakeWordTarget, "Wake word detected ({}): \"{}\" -> LLM mode {}", source, text,
                m->index);
      if (shortcuts::check_llm_mode(app, m->index, true)) return true;
      (void)app.events()->emit_all("wake-word-detected", nullptr);
      // The mode is switched before the recording starts, and only once the guard has let it
      // through.
      n.switch_active_mode(app, m->index, false);
      start_recording_from_wake_word(app, ProcessingMode::Llm);
    } else if (std::holds_alternative<Cancel>(p.action)) {
      QLOG_INFO(kWakeWordTarget, "Cancel wake word detected ({}): \"{}\"", source, text);
      (void)app.events()->emit_all("wake-word-detected", nullptr);
      shortcuts::set_active_trigger(app, RecordingTrigger::None);
      n.cancel_audio_recording(app);
      QLOG_INFO(kWakeWordTarget, "Recording cancelled by cancel wake word");
    } else if (std::holds_alternative<Validate>(p.action)) {
      QLOG_INFO(kWakeWordTarget, "Validate wake word detected ({}): \"{}\"", source, text);
      // The phrase is read from the settings again because p.phrase holds only the normalised
      // form, not the text as typed.
      finish_by_phrase(app, settings::load_settings(app).wake_word_validate, false);
    } else {
      QLOG_INFO(kWakeWordTarget, "Submit wake word detected ({}): \"{}\"", source, text);
      finish_by_phrase(app, settings::load_settings(app).wake_word_submit, true);
    }
    return true;
  }
  return false;
}

void start_recording_from_wake_word(const AppHandle& app, ProcessingMode mode) {
  const auto& n = shortcut_dependencies(app);
  // The trigger is claimed before the start, under its lock, like every other
  // start: a shortcut's recording that is starting right now keeps its own.
  auto claim = shortcuts::claim_trigger(app, shortcuts::trigger_of(mode));
  if (!claim) {
    QLOG_INFO(kWakeWordTarget, "Wake word start ignored: another recording is starting");
    return;
  }
  // The flag is up before begin_recording runs, so a failed start has to undo both it and the
  // trigger claim below.
  n.set_wake_word_started(app, true);
  history::remember_main_window_focus(app);
  if (!n.begin_recording(app, mode)) {
    shortcuts::give_back_trigger(app, *claim);
    n.set_wake_word_started(app, false);
    return;
  }
  QLOG_INFO(kWakeWordTarget, "Recording triggered by wake word (mode: {})", record_mode_name(mode));
}

Result<void> simulate_enter_key(const AppHandle& app) {
  QLOG_INFO("quorril_lib::audio::audio", "Pressing Enter through the shared input session");
  auto state = utils::input_session_state(app);
  // The lock is held from obtaining the session until the key press is done, so other users of the
  // session that take it cannot come in between.
  std::lock_guard lock(state->mu);
  auto session = utils::ensure_input_session(app, *state);
  if (!session.ok())
    return Error("Failed to initialise the input session for Enter", session.error());
  if (auto r = (*session)->key(platform::keys::kReturn, platform::KeyDirection::Click); !r.ok()) {
    return Error("Failed to press Enter", r.error());
  }
  return {};
}

}  // namespace quorril::wake_word
