# The credential store on the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(quorril_platform_secret STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/secret_store.cpp)
target_link_libraries(quorril_platform_secret PUBLIC quorril_platform PRIVATE PkgConfig::LIBSECRET)
