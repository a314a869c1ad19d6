// The one dispatcher for the pages' command calls. It knows the 152 command
// names of the user interface and routes each call to the handler that its
// area registered in the command table; a known name without a handler yet
// answers a clear error. It also answers the shell's own operations for the
// main window (start at login, clipboard, dialogs, opener, process, updater),
// names beginning with "shell:", which only the page of "main" may call.
#pragma once

#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/desktop.h"

namespace quorril::app {

// The 152 names, in the order of their subsystems.
const std::vector<std::string_view>& command_names();
bool is_known_command(std::string_view name);
// Commands that take a file path: accepted only from the application's pages.
bool takes_file_path(std::string_view name);
// The asynchronous commands (answered later, from their own thread).
bool is_async_command(std::string_view name);

// Dispatches one call. Returns false for a name that is neither one of the
// 152 nor a shell operation (the shell then answers command-not-found).
bool invoke_handler(const AppHandle& app, platform::InvokeRequest request,
                    platform::Responder responder);

}  // namespace quorril::app
