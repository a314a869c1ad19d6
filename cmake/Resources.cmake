# Copies resources/ beside the executable on every build (only changed files
# are written). The demo model adds itself from models/ when the user has not
# put a real model into resources/.
add_custom_target(quorril_resources ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORRIL_RESOURCE_OUT}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${QUORRIL_RESOURCE_OUT}
  COMMENT "Copying resources beside the executable"
  VERBATIM)
