// The command line, also handed over by a second instance. Arguments are the
// input split at NUL bytes. The parser gives the same answer for the same
// list, and a command it reads is described without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t cut = input.find('\0');
    args.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  auto first = cli::parse_cli_args(args);
  auto second = cli::parse_cli_args(args);
  FUZZ_CHECK(first.ok() == second.ok());
  if (!first.ok()) {
    FUZZ_CHECK(first.error().full() == second.error().full());
    return 0;
  }
  FUZZ_CHECK(*first == *second);
  if (*first) FUZZ_CHECK(!cli::debug_form(**first).empty());
  return 0;
}
