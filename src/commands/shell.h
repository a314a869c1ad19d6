// Commands of the application shell: the overlay and result-panel options,
// the tray labels, and the small getters and setters the command surface
// answers itself. Each takes the invocation and answers JSON or an error.
#pragma once

#include "commands/command.h"

namespace quorril::commands::shell {

// Settings getters and setters.
Result<Json> get_api_enabled(const Invocation& inv);
Result<Json> get_api_port(const Invocation& inv);
Result<Json> get_command_shortcut(const Invocation& inv);
Result<Json> get_llm_mode_1_shortcut(const Invocation& inv);
Result<Json> get_voice_mode_toggle_shortcut(const Invocation& inv);
Result<Json> get_llm_transform_shortcut(const Invocation& inv);
Result<Json> set_lower_output_while_recording(const Invocation& inv);
Result<Json> set_onboarding_used_home_shortcut(const Invocation& inv);
Result<Json> set_onboarding_transcribed_outside_app(const Invocation& inv);
Result<Json> open_accessibility_settings(const Invocation& inv);

// Overlay.
Result<Json> set_overlay_mode(const Invocation& inv);
Result<Json> set_overlay_position(const Invocation& inv);
Result<Json> set_overlay_size(const Invocation& inv);
Result<Json> get_streaming_preview(const Invocation& inv);
Result<Json> set_streaming_preview(const Invocation& inv);
Result<Json> set_streaming_text_settings(const Invocation& inv);
Result<Json> get_recording_mode(const Invocation& inv);
Result<Json> get_active_llm_prompt_name(const Invocation& inv);
Result<Json> set_overlay_input_region(const Invocation& inv);
Result<Json> hide_overlay_if_idle(const Invocation& inv);
Result<Json> is_transform_processing(const Invocation& inv);

// Result panel and mode flash.
Result<Json> consume_pending_mode_flash(const Invocation& inv);
Result<Json> consume_pending_result(const Invocation& inv);
Result<Json> ack_result_panel_shown(const Invocation& inv);
Result<Json> copy_result_text(const Invocation& inv);
Result<Json> set_result_panel_mode(const Invocation& inv);
Result<Json> set_result_panel_duration(const Invocation& inv);
Result<Json> flash_text_in_overlay(const Invocation& inv);

// Tray.
Result<Json> set_tray_menu_labels(const Invocation& inv);

}  // namespace quorril::commands::shell
