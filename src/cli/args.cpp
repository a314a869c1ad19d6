/*
 * Turns the argument list into at most one command by a fixed precedence: the word "transcribe",
 * then the word "import", then the flags. Each step searches the whole list, so position does not
 * decide which command wins. The result has three forms that callers must tell apart: an error
 * text, no command, or a command. Nothing here keeps state, and the command can be rendered as
 * text for logs.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorril::cli {

namespace {

const char* const kTranscribeError =
    "transcribe requires a <FILE> argument (path to a WAV file). Usage: quorril transcribe <FILE>";

// Touches only A to Z, so the result does not depend on the locale and the bytes of UTF-8
// characters stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An empty argument does not count as an option, so it can be taken as a file path; a lone "-"
// does count as one.
bool starts_with_dash(const std::string& s) { return !s.empty() && s[0] == '-'; }

// Quotes a text the way the debug form shows strings.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view strategy_name(ImportStrategy strategy) {
  return strategy == ImportStrategy::Merge ? "Merge" : "Replace";
}

// The visitor has one overload per alternative of CliCommand, so a newly added command does not
// compile until it gets a form here.
std::string debug_form(const CliCommand& command) {
  struct Visitor {
    std::string operator()(const Import& c) const {
      // Doubled braces are how fmt writes a literal brace.
      return fmt::format("Import {{ file_path: {}, strategy: {} }}", quoted(c.file_path),
                         strategy_name(c.strategy));
    }
    std::string operator()(const Transcribe& c) const {
      return fmt::format("Transcribe {{ file_path: {} }}", quoted(c.file_path));
    }
    std::string operator()(const Transcription&) const { return "Transcription"; }
    std::string operator()(const TranscriptionCommand&) const { return "TranscriptionCommand"; }
    std::string operator()(const PasteLast&) const { return "PasteLast"; }
    std::string operator()(const Cancel&) const { return "Cancel"; }
    std::string operator()(const VoiceMode&) const { return "VoiceMode"; }
    std::string operator()(const Quit&) const { return "Quit"; }
    std::string operator()(const LlmMode& c) const { return fmt::format("LlmMode({})", c.n); }
    std::string operator()(const LlmTransform& c) const {
      return fmt::format("LlmTransform({})", c.n);
    }
  };
  return std::visit(Visitor{}, command);
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

// Reads an optional single plus sign and decimal digits, nothing else: spaces, a minus sign or
// trailing characters give the invalid-prompt error, which quotes the text as it was typed.
Result<uint8_t> parse_prompt_number(const std::string& text) {
  auto invalid = [&] {
    return Error(fmt::format("Error: Invalid prompt '{}'. Must be 1, 2, 3, or 4.", text));
  };
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  // Catches both the empty text and a lone "+", which would otherwise pass the digit loop with no
  // digit read.
  if (i == text.size()) return invalid();
  unsigned value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 255 × 10 + 9 = 2559 and cannot overflow
    // however long the text is. Leading zeros are harmless: "03" gives 0, then 3.
    if (value > 255) return invalid();
  }
  if (value < 1 || value > 4) return invalid();
  return static_cast<uint8_t>(value);
}

Result<std::optional<CliCommand>> parse_cli_args(const std::vector<std::string>& args) {
  using Out = std::optional<CliCommand>;
  const size_t n = args.size();

  // 1. "transcribe" anywhere wins.
  auto t = std::find(args.begin(), args.end(), "transcribe");
  // Because this comes first, "import transcribe" is read as a transcribe command without a file
  // and ends in the error below.
  if (t != args.end()) {
    size_t i = static_cast<size_t>(t - args.begin()) + 1;
    // Takes the first argument that is not an option: "transcribe -v --dictionary-file words.txt
    // a.wav" yields a.wav. If the dictionary option comes last, the index jumps past the end and
    // the loop stops.
    while (i < n) {
      const std::string& a = args[i];
      if (a == "--dictionary-file") {
        i += 2;  // the option's value is skipped whatever it holds
        continue;
      }
      if (!starts_with_dash(a)) return Out(Transcribe{a});
      ++i;
    }
    return Error(kTranscribeError);
  }

  // 2. "import" FILE [-s|--strategy VALUE]...
  auto im = std::find(args.begin(), args.end(), "import");
  if (im != args.end()) {
    size_t i = static_cast<size_t>(im - args.begin()) + 1;
    // A missing file gives no command here, whereas transcribe reports an error.
    if (i >= n || starts_with_dash(args[i])) return Out();
    Import cmd{args[i], ImportStrategy::Replace};
    // Arguments other than the strategy option are ignored, and when the option is repeated the
    // last value wins.
    for (size_t j = i + 1; j < n; ++j) {
      if (args[j] != "-s" && args[j] != "--strategy") continue;
      // An option without its value discards the whole import, even though the file is known.
      if (j + 1 >= n) return Out();
      // Case does not matter, so "Merge" is accepted; the error text below shows the lowered form.
      std::string value = ascii_lower(args[j + 1]);
      if (value == "replace") {
        cmd.strategy = ImportStrategy::Replace;
      } else if (value == "merge") {
        cmd.strategy = ImportStrategy::Merge;
      } else {
        return Error(fmt::format("Error: Invalid strategy '{}'. Use 'replace' or 'merge'.", value));
      }
      ++j;
    }
    return Out(std::move(cmd));
  }

  // 3. Flags by precedence, wherever they stand.
  if (has_arg(args, "--transcription")) return Out(Transcription{});
  // has_arg compares whole arguments, so the row for "--transcription" above does not catch this
  // longer flag.
  if (has_arg(args, "--transcription-command")) return Out(TranscriptionCommand{});
  if (has_arg(args, "--paste-last")) return Out(PasteLast{});
  if (has_arg(args, "--cancel")) return Out(Cancel{});
  if (has_arg(args, "--voice-mode")) return Out(VoiceMode{});
  if (has_arg(args, "--quit")) return Out(Quit{});
  // "--llm-mode" is tried before "--llm-transform", and only the first occurrence of each counts.
  // A bad number after it, as in "--llm-mode 7", is an error rather than a reason to try the next
  // flag.
  for (const char* flag : {"--llm-mode", "--llm-transform"}) {
    auto f = std::find(args.begin(), args.end(), flag);
    if (f == args.end()) continue;
    if (f + 1 == args.end()) return Out();  // lower rows are not tried
    auto number = parse_prompt_number(*(f + 1));
    if (!number) return std::move(number).error();
    if (std::string_view(flag) == "--llm-mode") return Out(LlmMode{*number});
    return Out(LlmTransform{*number});
  }
  // Reached also with options that are not commands, such as "--hidden" or "--help"; callers look
  // for those themselves.
  return Out();
}

std::string version_text() { return fmt::format("quorril {}\n", kVersion); }

std::string help_text() {
  // The raw string begins with a line break, which ends the version line. The option list is plain
  // text and has to be kept in step with parse_cli_args by hand.
  static const char* const kUsage = R"(
Quorril - Privacy-first speech-to-text

USAGE:
    quorril [OPTIONS]
    quorril import <FILE> [IMPORT_OPTIONS]
    quorril transcribe <FILE>

OPTIONS:
    --transcription              Toggle standard transcription on/off
    --transcription-command      Toggle transcription in command mode
    --paste-last                 Paste the last transcription
    --cancel                     Cancel the current recording
    --voice-mode                 Toggle Voice Mode on/off
    --quit                       Quit the running instance of Quorril
    --llm-mode <N>               Toggle transcription with prompt N (1-4)
    --llm-transform <N>          Apply prompt N to the selected text (1-4)
    --hidden                     Start without showing the main window
    -h, --help                   Print help information
    -V, --version                Print version information

IMPORT:
    Import a .quorril configuration file.

    USAGE:
        quorril import <FILE> [OPTIONS]

    ARGS:
        <FILE>    Path to the .quorril file to import

    IMPORT_OPTIONS:
        -s, --strategy <STRATEGY>    Import strategy: replace (default) or merge

TRANSCRIBE:
    Transcribe an audio file and print the text to stdout, then exit.

    USAGE:
        quorril transcribe <FILE> [TRANSCRIBE_OPTIONS]

    ARGS:
        <FILE>    Path to the WAV file to transcribe

    TRANSCRIBE_OPTIONS:
        -v, --verbose            Print full logs to stderr (errors only by default)
        --no-dictionary          Disable boosting and fuzzy post-correction (baseline)
        --dictionary-file <F>    Load the dictionary from a file (one word per line)

EXAMPLES:
    quorril --transcription
    quorril --paste-last
    quorril --llm-mode 2
    quorril --transcription --hidden
    quorril import config.quorril
    quorril import config.quorril --strategy merge
    quorril import config.quorril -s replace
    quorril transcribe recording.wav
    quorril transcribe recording.wav -v
)";
  return fmt::format("quorril {}{}", kVersion, kUsage);
}

}  // namespace quorril::cli
