// Process entry: help and version are answered here, without starting
// anything; everything else goes to the application start.
#include <string>
#include <vector>

#include "cli/args.h"
#include "app/app.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  quorril::platform::attach_parent_console();
  std::vector<std::string> args(argv, argv + argc);
  namespace cli = quorril::cli;
  if (cli::has_arg(args, "-h") || cli::has_arg(args, "--help")) {
    quorril::platform::write_standard(quorril::platform::StandardStream::Output, cli::help_text());
    return 0;
  }
  if (cli::has_arg(args, "-V") || cli::has_arg(args, "--version")) {
    quorril::platform::write_standard(quorril::platform::StandardStream::Output,
                                      cli::version_text());
    return 0;
  }
  return quorril::app::run_app(args);
}
