# The libraries of the Windows build. The C libraries, GoogleTest and the
# ONNX Runtime DLL come from the cache that scripts/windows-deps builds
# (QUORRIL_MINGW_PREFIX); fmt, spdlog, nlohmann/json and Boost are used
# header-only from Debian's packages. Their folders are linked one by one into
# the build tree, because adding the host's /usr/include itself would put
# glibc's headers in front of MinGW's.
if(NOT QUORRIL_MINGW_PREFIX OR NOT EXISTS ${QUORRIL_MINGW_PREFIX}/complete)
  message(FATAL_ERROR "The Windows libraries are missing: run `make windows`, which builds them "
                      "with scripts/windows-deps")
endif()
list(APPEND CMAKE_PREFIX_PATH ${QUORRIL_MINGW_PREFIX})

set(QUORRIL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QUORRIL_HOST_HEADERS})
foreach(dir fmt spdlog nlohmann boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QUORRIL_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

# The Windows 10 API; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# pkg-config reads the cache's .pc files alone.
set(ENV{PKG_CONFIG_LIBDIR} ${QUORRIL_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${QUORRIL_HOST_HEADERS})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${QUORRIL_HOST_HEADERS})
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QUORRIL_HOST_HEADERS})
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QUORRIL_HOST_HEADERS})
# Boost.Asio on Windows: the socket libraries; Boost.Uuid: the system random source.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)

find_package(GTest REQUIRED CONFIG)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

add_library(quorril_asio_coroutines INTERFACE)
target_link_libraries(quorril_asio_coroutines INTERFACE Boost::headers)
target_compile_options(quorril_asio_coroutines INTERFACE -Wno-mismatched-new-delete)

# ONNX Runtime: the DLL of the npm package, with the import library made from
# its exports, and the C API headers the Linux build unpacked.
set(QUORRIL_ORT_ROOT ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(NOT EXISTS ${QUORRIL_ORT_ROOT}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers not found in ${QUORRIL_ORT_ROOT}: run scripts/bootstrap")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QUORRIL_MINGW_PREFIX}/bin/onnxruntime.dll
  IMPORTED_IMPLIB ${QUORRIL_MINGW_PREFIX}/lib/libonnxruntime.dll.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUORRIL_ORT_ROOT}/include)

# The DLLs a Windows program of this build loads: the cache's and MinGW's own
# runtime. They are copied beside the executables (Windows looks there first).
file(GLOB QUORRIL_WINDOWS_DLLS ${QUORRIL_MINGW_PREFIX}/bin/*.dll)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE _stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
  OUTPUT_VARIABLE _gcc OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND QUORRIL_WINDOWS_DLLS ${_stdcxx} ${_gcc} /usr/${QUORRIL_MINGW_TRIPLET}/lib/libwinpthread-1.dll)
foreach(dir ${QUORRIL_BIN_DIR} ${CMAKE_BINARY_DIR}/tests)
  file(MAKE_DIRECTORY ${dir})
  file(COPY ${QUORRIL_WINDOWS_DLLS} DESTINATION ${dir})
endforeach()

# Every Windows program and test runs through tests/windows/wine-run, in a
# private Wine prefix of this build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-run
    ${CMAKE_BINARY_DIR}/wine-prefix)
