# Imports the ONNX Runtime SDK that scripts/setup lays out as include/ and lib/.
set(QUILLET_ORT_VERSION 1.29.0)
set(ONNXRUNTIME_ROOT "${QUILLET_DEPS_DIR}/onnxruntime-${QUILLET_ORT_VERSION}" CACHE PATH "ONNX Runtime SDK folder")
if(NOT EXISTS "${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so")
  message(FATAL_ERROR "ONNX Runtime not found in ${ONNXRUNTIME_ROOT}: run scripts/setup")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_ROOT}/include")
# Binaries in the build tree find the library through their RPATH.
set(CMAKE_BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
