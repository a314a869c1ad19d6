# The PulseAudio backends of the audio device facility and the master volume.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(quorril_platform_pulse STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/pulse_audio.cpp)
target_link_libraries(quorril_platform_pulse PUBLIC quorril_platform PRIVATE PkgConfig::LIBPULSE)
