/*
 * Cancels a recording on a background worker and replies once: from the worker when done, or at
 * once with an error if none starts.
 */
#include "commands/pipeline.h"

#include <thread>

#include "pipeline/audio.h"
#include "pipeline/dependencies.h"
#include "shortcuts/state.h"
#include "core/worker_threads.h"

namespace quorril::commands {

void cancel_recording(const Invocation& inv, Reply reply) {
  AppHandle app = inv.app;
  bool started = run_in_background(app, [app, reply] {
    if (auto shortcuts = app.state().get<shortcuts::ShortcutState>())
      shortcuts->toggle_active.store(false);
    // The flag and trigger are cleared before the blocking cancel, and the reply follows its
    // return.
    audio::pipeline_dependencies(app).clear_recording_trigger(app);
    audio::cancel_audio_recording(app);
    reply(Json(nullptr));
  });
  if (!started) reply(Error("The program is ending"));
}

QUORRIL_REGISTER_COMMANDS(pipeline) { table.add_async("cancel_recording", cancel_recording); }

}  // namespace quorril::commands
