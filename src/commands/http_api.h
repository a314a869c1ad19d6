// Commands of the local HTTP API: enable flag and port (the getters are the
// shell's), start, stop and status of the server.
#pragma once

#include "commands/command.h"

namespace quorril::commands {

Result<Json> set_api_enabled(const Invocation& inv);
Result<Json> set_api_port(const Invocation& inv);
Result<Json> start_http_api_server(const Invocation& inv);
// Blocks up to about two seconds; registered as an asynchronous command.
Result<Json> stop_http_api_server(const Invocation& inv);
Result<Json> get_http_api_status(const Invocation& inv);

}  // namespace quorril::commands
