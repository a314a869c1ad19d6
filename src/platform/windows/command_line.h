// A Windows command line from separate arguments: each one quoted so that
// CommandLineToArgvW and the C runtime's parser give back exactly the UTF-8
// arguments passed (spaces, quotes and backslashes included).
#pragma once

#include <string>
#include <vector>

namespace quorril::platform::windows {

std::wstring quote_command_line(const std::vector<std::string>& args);

}  // namespace quorril::platform::windows
