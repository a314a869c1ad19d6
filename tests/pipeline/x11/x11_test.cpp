// The X11 backends against a real display: the clipboard between two
// connections and an independent client (xclip), XTest typing and chords
// into a real GTK text field, and a whole dictation pasted into that field
// with the user's clipboard content back afterwards. Run by run_x11_tests.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <variant>

#include "pipeline/audio.h"
#include "pipeline/wav_reader.h"
#include "clipboard/clipboard.h"
#include "clipboard/snapshot.h"
#include "core/clock.h"
#include "history/history.h"
#include "model/model.h"
#include "utils/input_session.h"
#include "platform/linux/x11_backends.h"
#include "session_fakes.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorril {
namespace {

using namespace std::chrono_literals;
namespace keys = platform::keys;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// xclip stays in the background owning the selection until someone takes it.
std::string clipboard_per_xclip() { return run("xclip -selection clipboard -o 2>/dev/null"); }
void user_copies(const std::string& text) {
  std::ofstream(env("QUORRIL_TEST_FIELD") + ".user") << text;
  // Its background half keeps no pipe of ours open; it owns the selection a
  // moment after the command returns.
  run("xclip -selection clipboard -i " + env("QUORRIL_TEST_FIELD") + ".user >/dev/null 2>&1");
  for (int i = 0; i < 100 && clipboard_per_xclip() != text; ++i) std::this_thread::sleep_for(20ms);
}

std::string field() {
  std::ifstream in(env("QUORRIL_TEST_FIELD"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_field(const std::string& expected, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (field() == expected) return true;
    std::this_thread::sleep_for(20ms);
  }
  return field() == expected;
}

// Empties the field: select all, delete.
void clear_field(platform::InputSession& s) {
  ASSERT_TRUE(s.key(keys::kControl, platform::KeyDirection::Press).ok());
  ASSERT_TRUE(s.key(keys::kA, platform::KeyDirection::Click).ok());
  ASSERT_TRUE(s.key(keys::kControl, platform::KeyDirection::Release).ok());
  ASSERT_TRUE(s.key(keys::kDelete, platform::KeyDirection::Click).ok());
  ASSERT_TRUE(wait_for_field(""));
}

struct Display : ::testing::Test {
  void SetUp() override {
    if (env("DISPLAY").empty() || env("QUORRIL_TEST_FIELD").empty())
      GTEST_SKIP() << "run through run_x11_tests.sh";
  }
};

using X11Clipboard = Display;

TEST_F(X11Clipboard, TextAndImagesTravelBetweenConnectionsAndOtherClients) {
  auto a = platform::linux_x11::open_x11_clipboard();
  auto b = platform::linux_x11::open_x11_clipboard();
  ASSERT_TRUE(a.ok() && b.ok());

  ASSERT_TRUE((*a)->set_text("Grüße ✓ from a").ok());
  EXPECT_EQ((*b)->get_text().value_or("?"), "Grüße ✓ from a");
  EXPECT_EQ(clipboard_per_xclip(), "Grüße ✓ from a");

  // Large enough for an incremental transfer both ways.
  std::string big(3'000'000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE((*a)->set_text(big).ok());
  EXPECT_EQ((*b)->get_text().value_or("?"), big);

  platform::ClipboardImage img{700, 500, std::vector<uint8_t>(700 * 500 * 4)};
  std::mt19937 rng(7);
  for (auto& px : img.rgba) px = static_cast<uint8_t>(rng());
  ASSERT_TRUE((*a)->set_image(img).ok());
  auto back = (*b)->get_image();
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->width, 700u);
  EXPECT_EQ(back->height, 500u);
  EXPECT_TRUE(back->rgba == img.rgba);
  EXPECT_FALSE((*b)->get_text().ok());

  user_copies("the user's words");
  EXPECT_EQ((*a)->get_text().value_or("?"), "the user's words");
  EXPECT_FALSE((*a)->get_image().ok());
}

// An image another program put on the clipboard (xclip answers every request
// with its PNG, a text request too) is kept as an image by a paste and comes
// back offered as image/png, not as text.
TEST_F(X11Clipboard, AnotherProgramsImageComesBackAsAnImageAfterAPaste) {
  auto a = platform::linux_x11::open_x11_clipboard();
  ASSERT_TRUE(a.ok());
  platform::ClipboardImage img{40, 30, std::vector<uint8_t>(40 * 30 * 4)};
  std::mt19937 rng(11);
  for (auto& px : img.rgba) px = static_cast<uint8_t>(rng());
  ASSERT_TRUE((*a)->set_image(img).ok());
  const std::string png = env("QUORRIL_TEST_FIELD") + ".png";
  run("xclip -selection clipboard -t image/png -o > " + png);
  run("xclip -selection clipboard -t image/png -i " + png + " >/dev/null 2>&1");
  for (int i = 0;
       i < 100 && run("xclip -selection clipboard -t TARGETS -o 2>/dev/null").find("image/png") ==
                      std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto b = platform::linux_x11::open_x11_clipboard();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*b)->get_text().ok());  // the PNG bytes are not text

  AppHandle app = AppHandle::for_test(std::filesystem::temp_directory_path() / "quorril-x11-img");
  app.set_clock(std::make_shared<SystemClock>());
  app.state().manage<platform::Clipboard>(*b);
  auto snapshot = clipboard::take_clipboard_snapshot(app);
  ASSERT_TRUE(std::holds_alternative<platform::ClipboardImage>(snapshot));
  ASSERT_TRUE((*b)->set_text("dictated").ok());
  ASSERT_TRUE(clipboard::restore_clipboard_snapshot(app, snapshot).ok());
  const std::string targets = run("xclip -selection clipboard -t TARGETS -o 2>/dev/null");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
  auto back = (*a)->get_image();
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_TRUE(back->rgba == img.rgba);
}

using X11Input = Display;

TEST_F(X11Input, TypingAndChordsReachARealTextField) {
  auto injector = platform::linux_x11::open_xtest_injector();
  ASSERT_TRUE(injector.ok()) << injector.error().full();
  auto session = (*injector)->open_session();
  ASSERT_TRUE(session.ok());
  clear_field(**session);

  const std::string typed = "Grüße, naïve café ✓ — 42!";
  ASSERT_TRUE((*session)->text(typed).ok());
  EXPECT_TRUE(wait_for_field(typed)) << field();
  EXPECT_FALSE((*session)->text("\xff\xfe").ok());

  // The selection read and the paste, through the real clipboard.
  AppHandle app = AppHandle::for_test(std::filesystem::temp_directory_path() / "quorril-x11-input");
  app.set_clock(std::make_shared<SystemClock>());
  auto board = platform::linux_x11::open_x11_clipboard();
  ASSERT_TRUE(board.ok());
  app.state().manage<platform::Clipboard>(*board);
  app.state().manage<platform::InputInjector>(*injector);
  user_copies("kept safe");
  ASSERT_TRUE((*session)->key(keys::kControl, platform::KeyDirection::Press).ok());
  ASSERT_TRUE((*session)->key(keys::kA, platform::KeyDirection::Click).ok());
  ASSERT_TRUE((*session)->key(keys::kControl, platform::KeyDirection::Release).ok());
  auto selected = clipboard::get_selected_text(app);
  ASSERT_TRUE(selected.ok()) << selected.error().full();
  EXPECT_EQ(*selected, typed);
  EXPECT_EQ(clipboard_per_xclip(), "kept safe");

  ASSERT_TRUE(
      clipboard::paste_with_delay(app, "pasted ✓", {clipboard::PasteMethod::CtrlV, false}).ok());
  EXPECT_TRUE(wait_for_field("pasted ✓")) << field();
  EXPECT_EQ(clipboard_per_xclip(), "kept safe");
  utils::shutdown_input_session(app);
}

// Makes the field stop for `ms` at once, as a busy application does: the
// events sent meanwhile wait unread (it stops at the Shift key pressed here).
void field_stalls(platform::InputSession& s, int ms) {
  std::ofstream(env("QUORRIL_TEST_FIELD") + ".stall") << ms;
  ASSERT_TRUE(s.key(keys::kShift, platform::KeyDirection::Click).ok());
}

// Takes, for its lifetime, all but `left` of the key codes that no key uses,
// so that typing has only `left` codes to bind missing characters to.
class SpareCodesTaken {
 public:
  explicit SpareCodesTaken(size_t left) : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> empty;
    for (int c = min; c <= max; ++c) {
      if (std::all_of(map + (c - min) * per, map + (c - min + 1) * per,
                      [](KeySym k) { return k == NoSymbol; }))
        empty.push_back(static_cast<KeyCode>(c));
    }
    XFree(map);
    spares_ = empty.size();
    for (size_t i = left; i < empty.size(); ++i) {
      KeySym taken = XK_F35;
      XChangeKeyboardMapping(dpy_, empty[i], 1, &taken, 1);
      taken_.push_back(empty[i]);
    }
    XSync(dpy_, False);
  }
  ~SpareCodesTaken() {
    if (!dpy_) return;
    for (KeyCode c : taken_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, c, 1, &none, 1);
    }
    XCloseDisplay(dpy_);
  }
  SpareCodesTaken(const SpareCodesTaken&) = delete;
  SpareCodesTaken& operator=(const SpareCodesTaken&) = delete;
  size_t spares() const { return spares_; }

 private:
  ::Display* dpy_;
  size_t spares_ = 0;
  std::vector<KeyCode> taken_;
};

// A busy application reads key events well after they were sent and looks
// each key code up in the keyboard mapping of that later moment. The
// characters the layout lacks still arrive: with all the spare codes, and
// with only two of them for six such characters, where a code is bound anew
// only once the field has caught up with its last press.
TEST_F(X11Input, AFieldThatFallsBehindStillReceivesEveryCharacter) {
  auto injector = platform::linux_x11::open_xtest_injector();
  ASSERT_TRUE(injector.ok()) << injector.error().full();
  const std::string typed = "Grüße, naïve café ✓ — 42!";
  for (size_t left : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(left ? "two spare key codes" : "every spare key code");
    std::optional<SpareCodesTaken> taken;
    if (left) {
      taken.emplace(left);
      ASSERT_GT(taken->spares(), left);
    }
    auto session = (*injector)->open_session();
    ASSERT_TRUE(session.ok());
    clear_field(**session);
    field_stalls(**session, 700);
    ASSERT_TRUE((*session)->text(typed).ok());
    EXPECT_TRUE(wait_for_field(typed)) << field();
  }
}

using X11Dictation = Display;

std::vector<std::string> lowercase_words(const std::string& text) {
  std::vector<std::string> words(1);
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      words.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

size_t word_edits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST_F(X11Dictation, ASpokenSentenceLandsInTheFieldAndTheUsersClipboardComesBack) {
  testing::Session s;
  s.app.set_clock(std::make_shared<SystemClock>());
  auto board = platform::linux_x11::open_x11_clipboard();
  auto injector = platform::linux_x11::open_xtest_injector();
  ASSERT_TRUE(board.ok() && injector.ok());
  s.app.state().replace<platform::Clipboard>(*board);
  s.app.state().replace<platform::InputInjector>(*injector);
  const std::string sentence = env("QUORRIL_TEST_SENTENCE");
  // The speech model the build installed beside the executable, else an
  // engine that knows what was said.
  auto paths = s.app.paths();
  paths.resource_dir = QUORRIL_BUILD_BIN_DIR;
  s.app.set_paths(paths);
  bool real_engine = false;
  if (auto dir = model::resolve_model_dir(s.app);
      dir.ok() && std::filesystem::exists(*dir / "vocab.txt")) {
    s.use_shipped_model();
    real_engine = audio::get_or_load_model(s.app).ok();
  }
  if (!real_engine) {
    s.engines->make = [sentence] {
      auto e = std::make_unique<testing::FakeEngine>();
      e->answer = [sentence](const std::vector<float>&) {
        return Result<audio::Transcript>(audio::Transcript{sentence, {}});
      };
      return e;
    };
  }
  auto wav = audio::read_wav_16(env("QUORRIL_TEST_SPEECH_WAV"));
  ASSERT_TRUE(wav.ok()) << wav.error().full();
  std::vector<float> speech;
  for (int16_t v : wav->samples) speech.push_back(v / 32767.0f);

  {
    auto session = (*injector)->open_session();
    clear_field(**session);
  }
  user_copies("the user's clipboard");
  audio::begin_recording(s.app, audio::ProcessingMode::Standard);
  s.audio->capture->speak_samples(speech);
  ASSERT_TRUE(audio::stop_and_transcribe(s.app).has_value());

  auto entries = history::load_recent_transcripts(s.app);
  ASSERT_TRUE(entries.ok() && !entries->empty());
  const std::string delivered = entries->front().text;
  if (real_engine) {
    // The demo model may mishear a word or two.
    std::printf("the speech model heard: %s\n", delivered.c_str());
    EXPECT_LE(word_edits(lowercase_words(delivered), lowercase_words(sentence)), 2u) << delivered;
  } else {
    EXPECT_EQ(delivered, sentence);
  }
  EXPECT_FALSE(delivered.empty());
  EXPECT_TRUE(wait_for_field(delivered)) << "field: " << field() << "\ndelivered: " << delivered;
  EXPECT_EQ(clipboard_per_xclip(), "the user's clipboard");
  audio::shutdown_input_session(s.app);
}

}  // namespace
}  // namespace quorril
