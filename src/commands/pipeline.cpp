#include "commands/pipeline.h"

#include <thread>

#include "pipeline/audio.h"
#include "pipeline/dependencies.h"
#include "shortcuts/state.h"

namespace quorril::commands {

void cancel_recording(const Invocation& inv, Reply reply) {
  AppHandle app = inv.app;
  std::thread([app, reply = std::move(reply)] {
    if (auto shortcuts = app.state().get<shortcuts::ShortcutState>())
      shortcuts->toggle_active.store(false);
    audio::pipeline_dependencies(app).clear_recording_trigger(app);
    audio::cancel_audio_recording(app);
    reply(Json(nullptr));
  }).detach();
}

QUORRIL_REGISTER_COMMANDS(pipeline) { table.add_async("cancel_recording", cancel_recording); }

}  // namespace quorril::commands
