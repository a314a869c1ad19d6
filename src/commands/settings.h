// Commands of the settings area: the settings record, the general setters,
// the history, the usage statistics, the getting-started flags and the
// platform queries. Each is a plain function over the invocation's JSON
// arguments; failures carry the text the page shows.
#pragma once

#include "commands/command.h"

namespace quorril::commands {

Result<Json> get_all_settings(const Invocation& inv);
Result<Json> get_current_language(const Invocation& inv);
Result<Json> set_current_language(const Invocation& inv);    // "lang"
Result<Json> set_copy_to_clipboard(const Invocation& inv);   // "enabled"
Result<Json> set_auto_insert(const Invocation& inv);         // "enabled"
Result<Json> set_paste_method(const Invocation& inv);        // "method"
Result<Json> set_log_level(const Invocation& inv);           // "level"
Result<Json> set_keep_recordings(const Invocation& inv);     // "enabled"
Result<Json> set_remove_hesitations(const Invocation& inv);  // "enabled"
Result<Json> set_show_in_dock(const Invocation& inv);        // "show"

Result<Json> get_recent_transcriptions(const Invocation& inv);
Result<Json> clear_history(const Invocation& inv);
Result<Json> set_persist_history(const Invocation& inv);  // "enabled"

Result<Json> get_usage_stats(const Invocation& inv);

Result<Json> get_onboarding_state(const Invocation& inv);
Result<Json> set_onboarding_used_home_shortcut(const Invocation& inv);
Result<Json> set_onboarding_transcribed_outside_app(const Invocation& inv);
Result<Json> set_onboarding_added_dictionary_word(const Invocation& inv);
Result<Json> set_onboarding_congrats_dismissed(const Invocation& inv);
Result<Json> dismiss_wayland_notice(const Invocation& inv);
Result<Json> dismiss_wayland_clipboard_fallback(const Invocation& inv);

Result<Json> get_output_volume_unsupported_reason(const Invocation& inv);
Result<Json> get_linux_session_type(const Invocation& inv);
Result<Json> get_linux_distro_info(const Invocation& inv);
Result<Json> is_pacman_managed(const Invocation& inv);
Result<Json> get_layout_fallback_state(const Invocation& inv);
Result<Json> check_accessibility_permission(const Invocation& inv);
Result<Json> open_accessibility_settings(const Invocation& inv);

}  // namespace quorril::commands
