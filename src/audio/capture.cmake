# Capture, devices, resampling, feedback sounds and output volume.
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)

add_library(quorril_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/clean_recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/microphone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_volume/output_volume.cpp)
target_link_libraries(quorril_audio
  PUBLIC quorril_core quorril_platform quorril_settings quorril_model
  PRIVATE ICU::uc PkgConfig::MPG123 Boost::headers)
