// The phone server's commands: start and stop, the paired devices, the
// pairing QR code, the SmartMic settings and the network facts.
#pragma once

#include "commands/command.h"

namespace quorril::commands::smartmic_commands {

Result<Json> start_smartmic_server(const Invocation& inv);
Result<Json> stop_smartmic_server(const Invocation& inv);
Result<Json> get_paired_devices(const Invocation& inv);
Result<Json> remove_paired_device(const Invocation& inv);
Result<Json> reset_smartmic_tokens(const Invocation& inv);
Result<Json> get_smartmic_qr_code(const Invocation& inv);
Result<Json> get_smartmic_pairing_url(const Invocation& inv);
Result<Json> set_smartmic_port(const Invocation& inv);
Result<Json> set_smartmic_token_ttl_hours(const Invocation& inv);
Result<Json> list_smartmic_network_interfaces(const Invocation& inv);
Result<Json> get_smartmic_hostname(const Invocation& inv);

}  // namespace quorril::commands::smartmic_commands
