/*
 * Pins down how the command line is parsed: which command an argument list yields, when it yields
 * none, and the exact error text. A table of named rules runs through parse_cli_args in one loop,
 * each entry expecting an error, a command or a successful parse without one. Separate tests cover
 * prompt numbers, the debug form of commands, and the help and version texts.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorril::cli {
namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* rule;
  Args args;
  // Exactly one of these is set.
  std::optional<CliCommand> command;
  // Null means the parse must succeed; command is then compared as it stands, so nullopt there
  // expects success without a command.
  const char* error = nullptr;
};

// Shared by the cases where no file remains once options and the dictionary file's name are
// skipped.
const char* kTranscribeError =
    "transcribe requires a <FILE> argument (path to a WAV file). Usage: quorril transcribe <FILE>";

// Where several flags are present, a fixed order decides, whatever their position: paste-last
// beats cancel, cancel beats voice-mode, voice-mode beats quit, and quit beats llm-mode. So --quit
// followed by --transcription gives Transcription.
std::vector<Case> cases() {
  // Incomplete input is treated differently per command: transcribe without a file is an error,
  // while import without a file or strategy value, or a prompt flag without a number, quietly
  // gives no command. Repeats differ too: the last --strategy wins, but the first --llm-mode.
  return {
      {"no arguments give no command", {"q"}, std::nullopt},
      {"flags are case-sensitive", {"q", "--TRANSCRIPTION"}, std::nullopt},
      {"unknown flags are ignored", {"q", "--hidden", "--autostart", "--bogus"}, std::nullopt},
      {"transcribe last", {"q", "transcribe"}, std::nullopt, kTranscribeError},
      {"transcribe with only -v", {"q", "transcribe", "-v"}, std::nullopt, kTranscribeError},
      {"the dictionary file is the option's value",
       {"q", "transcribe", "--dictionary-file", "words.txt"},
       std::nullopt,
       kTranscribeError},
      {"transcribe skips options and the dictionary value",
       {"q", "transcribe", "--dictionary-file", "w.txt", "a.wav", "-v"},
       Transcribe{"a.wav"}},
      {"an empty argument is the file", {"q", "transcribe", ""}, Transcribe{""}},
      {"transcribe wins over import",
       {"q", "import", "c.quorril", "transcribe", "b.wav"},
       Transcribe{"b.wav"}},
      {"the program path is scanned too", {"transcribe", "x.wav"}, Transcribe{"x.wav"}},
      {"import last", {"q", "import"}, std::nullopt},
      {"import followed by an option", {"q", "import", "--strategy"}, std::nullopt},
      {"import defaults to replace",
       {"q", "import", "c.quorril"},
       Import{"c.quorril", ImportStrategy::Replace}},
      {"a strategy without value", {"q", "import", "c.quorril", "--strategy"}, std::nullopt},
      {"strategy values are lower-cased",
       {"q", "import", "c.quorril", "-s", "MERGE"},
       Import{"c.quorril", ImportStrategy::Merge}},
      {"a later strategy wins",
       {"q", "import", "c.quorril", "-s", "merge", "--strategy", "replace"},
       Import{"c.quorril", ImportStrategy::Replace}},
      {"an invalid strategy",
       {"q", "import", "c.quorril", "-s", "Foo"},
       std::nullopt,
       "Error: Invalid strategy 'foo'. Use 'replace' or 'merge'."},
      {"import with an empty file", {"q", "import", ""}, Import{"", ImportStrategy::Replace}},
      {"precedence by flag, not position", {"q", "--quit", "--transcription"}, Transcription{}},
      {"command mode", {"q", "--transcription-command", "--paste-last"}, TranscriptionCommand{}},
      {"paste last before cancel", {"q", "--cancel", "--paste-last"}, PasteLast{}},
      {"cancel before voice mode", {"q", "--voice-mode", "--cancel"}, Cancel{}},
      {"voice mode before quit", {"q", "--quit", "--voice-mode"}, VoiceMode{}},
      {"quit before prompt modes", {"q", "--llm-mode", "2", "--quit"}, Quit{}},
      {"llm-mode last gives nothing even with a valid transform",
       {"q", "--llm-transform", "2", "--llm-mode"},
       std::nullopt},
      {"a plus sign", {"q", "--llm-mode", "+3"}, LlmMode{3}},
      {"leading zeros", {"q", "--llm-mode", "03"}, LlmMode{3}},
      {"transform", {"q", "--llm-transform", "4"}, LlmTransform{4}},
      {"transform last", {"q", "--llm-transform"}, std::nullopt},
      {"the first occurrence's value counts",
       {"q", "--llm-mode", "1", "--llm-mode", "9"},
       LlmMode{1}},
  };
}

TEST(ParseCliArgs, FollowsTheGrammar) {
  for (const Case& c : cases()) {
    // Adds the rule's name to any failure, since all cases share the same assertions.
    SCOPED_TRACE(c.rule);
    auto r = parse_cli_args(c.args);
    if (c.error) {
      // A failed ASSERT ends the whole test, so the cases after it are not run.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, c.command);
  }
}

TEST(ParseCliArgs, InvalidPromptNumbersShowTheArgument) {
  // Rejected values are those outside 1 to 4 and text that is not a plain number: a lone sign, a
  // decimal point, a leading space or nothing at all. The message quotes the argument unchanged,
  // so an empty one shows as ''.
  for (const char* bad : {"0", "5", "256", "-1", "+", "2.0", "", " 2", "1000"}) {
    SCOPED_TRACE(bad);
    auto r = parse_cli_args({"q", "--llm-mode", bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(),
              std::string("Error: Invalid prompt '") + bad + "'. Must be 1, 2, 3, or 4.");
  }
  // One plus sign and leading zeros are accepted, so 0004 counts as 4.
  for (const char* good : {"1", "2", "3", "4", "+4", "0004"}) {
    EXPECT_TRUE(parse_prompt_number(good).ok()) << good;
  }
}

TEST(CliCommand, DebugForm) {
  EXPECT_EQ(debug_form(LlmMode{2}), "LlmMode(2)");
  EXPECT_EQ(debug_form(PasteLast{}), "PasteLast");
  EXPECT_EQ(debug_form(Import{"a b.quorril", ImportStrategy::Merge}),
            "Import { file_path: \"a b.quorril\", strategy: Merge }");
}

TEST(HelpText, MatchesTheDocumentedBytes) {
  // Binary mode keeps line endings untranslated, so the comparison is byte for byte. If the file
  // cannot be opened, golden stays empty and the comparison fails.
  std::ifstream in(QUORRIL_HELP_GOLDEN, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(help_text(), golden.str());
  // "quorril 2.0.3" and a fixed text of 1,978 bytes with line breaks at both ends.
  std::string text = help_text();
  // The 13 bytes are the version line without its newline, which is already the first byte of the
  // fixed text: 1991 in total. Being an ASSERT, it also keeps back() from running on an empty
  // string.
  ASSERT_EQ(text.size(), 13u + 1978u);
  EXPECT_EQ(text.substr(0, 14), "quorril 2.0.3\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(version_text(), "quorril 2.0.3\n");
}

}  // namespace
}  // namespace quorril::cli
