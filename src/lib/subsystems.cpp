#include "lib/subsystems.h"

#include "audio/audio_services.h"
#include "audio/microphone.h"
#include "audio/output_volume/output_volume.h"
#include "audio/sound.h"
#include "platform/linux/pulse_audio.h"

namespace quorril::lib {

Subsystems& subsystems(const AppHandle& app) {
  auto s = app.state().get<Subsystems>();
  if (!s) {
    app.state().manage(std::make_shared<Subsystems>());
    s = app.state().get<Subsystems>();
  }
  return *s;
}

void wire_subsystems(const AppHandle& app) {
  Subsystems& s = subsystems(app);
  // Each subsystem adds its entries here as it joins the build.

  // Audio capture and sound: the sound server through PulseAudio.
  app.state().manage<platform::AudioHost>(platform::linux_pulse::make_pulse_audio_host());
  app.state().manage<platform::MasterVolume>(platform::linux_pulse::make_pulse_master_volume());
  app.state().manage<audio::AudioServices>(audio::make_audio_services());
  s.start_sound_thread = [](const AppHandle& a) { (void)audio::SoundManager::start(a); };
  s.restore_output_volume = [](const AppHandle& a) { audio::restore_output_volume(a); };
  s.migrate_mic_id = [](const AppHandle& a, std::string mic_id) { audio::migrate_mic_id(a, mic_id); };
}

}  // namespace quorril::lib
