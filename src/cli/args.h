// The command-line grammar: what one launch of the program asks for. The
// parser is pure (no output, no log) and is used by the application start, by
// setup and by the second-instance hand-off, which all read the same list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace quorril::cli {

enum class ImportStrategy { Replace, Merge };

struct Import {
  std::string file_path;
  ImportStrategy strategy = ImportStrategy::Replace;
  bool operator==(const Import&) const = default;
};
struct Transcribe {
  std::string file_path;
  bool operator==(const Transcribe&) const = default;
};
struct Transcription {
  bool operator==(const Transcription&) const = default;
};
struct TranscriptionCommand {
  bool operator==(const TranscriptionCommand&) const = default;
};
struct PasteLast {
  bool operator==(const PasteLast&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct VoiceMode {
  bool operator==(const VoiceMode&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
// n is the prompt mode as the user counts it, 1 to 4.
struct LlmMode {
  uint8_t n = 1;
  bool operator==(const LlmMode&) const = default;
};
struct LlmTransform {
  uint8_t n = 1;
  bool operator==(const LlmTransform&) const = default;
};

using CliCommand = std::variant<Import, Transcribe, Transcription, TranscriptionCommand, PasteLast,
                                Cancel, VoiceMode, Quit, LlmMode, LlmTransform>;

// The debug form used in log lines: the variant name, then its number in
// parentheses or its fields in braces, e.g. `LlmMode(2)`,
// `Import { file_path: "a.quorril", strategy: Merge }`.
std::string debug_form(const CliCommand& command);
std::string_view strategy_name(ImportStrategy strategy);

// An error text, no command (nullopt) or one command.
Result<std::optional<CliCommand>> parse_cli_args(const std::vector<std::string>& args);

// n from 1 to 4 ("+3" and "03" are accepted), or the invalid-prompt text.
Result<uint8_t> parse_prompt_number(const std::string& text);

// Whether any argument is exactly `flag` (the program path included).
bool has_arg(const std::vector<std::string>& args, std::string_view flag);

inline constexpr const char* kVersion = "2.0.3";
// "quorril 2.0.3" followed by the usage text, ending with a line break.
std::string help_text();
// "quorril 2.0.3" and a line break.
std::string version_text();

}  // namespace quorril::cli
