# Libraries found once for the whole tree. Areas that need more find it in
# their own CMakeLists.txt (pkg-config for the C libraries).
if(WIN32)
  include(WindowsDependencies)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Boost 1.81 EXACT REQUIRED)

# Code that writes Boost.Asio coroutines (awaitable, co_spawn) links this
# instead of Boost::headers. GCC 12 inlines the frame's operator new down to
# aligned_alloc and then reports the matching class operator delete as
# "mismatched" (-Wmismatched-new-delete, GCC bug 109224): a false alarm that
# would fail the warnings-as-errors build. Only that one warning is silenced,
# and only for GCC before 13.
add_library(quorril_asio_coroutines INTERFACE)
target_link_libraries(quorril_asio_coroutines INTERFACE Boost::headers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quorril_asio_coroutines INTERFACE -Wno-mismatched-new-delete)
endif()

# ONNX Runtime, unpacked by scripts/bootstrap into third_party/onnxruntime.
set(QUORRIL_ORT_ROOT ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(EXISTS ${QUORRIL_ORT_ROOT}/lib/libonnxruntime.so.1)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${QUORRIL_ORT_ROOT}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${QUORRIL_ORT_ROOT}/include)
else()
  message(FATAL_ERROR "ONNX Runtime not found in ${QUORRIL_ORT_ROOT}: run scripts/bootstrap")
endif()
