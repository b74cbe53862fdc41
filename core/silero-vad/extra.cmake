# The Silero voice-activity model is converted to ORT format at build time and compiled
# into the library as the byte array `silero_vad_onnx` (generated source).
set(SILERO_VAD_ONNX "${QUILLET_DEPS_DIR}/silero_vad_v5.onnx" CACHE FILEPATH "Silero VAD v5 ONNX model")
if(NOT EXISTS "${SILERO_VAD_ONNX}")
  message(FATAL_ERROR "Silero VAD model not found at ${SILERO_VAD_ONNX}: run scripts/setup")
endif()
set(silero_ort ${LARKSPUR_GENERATED_DIR}/silero_vad.ort)
set(silero_src ${LARKSPUR_GENERATED_DIR}/silero_vad_model_data.cpp)
add_custom_command(OUTPUT ${silero_ort}
  COMMAND ort-convert ${SILERO_VAD_ONNX} ${silero_ort}
  DEPENDS ${SILERO_VAD_ONNX} ort-convert
  COMMENT "Converting the Silero VAD model to ORT format"
  VERBATIM)
add_custom_command(OUTPUT ${silero_src}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/embed/embed_bytes.py
          ${silero_ort} ${silero_src} silero_vad_onnx larkspur
  DEPENDS ${silero_ort} ${PROJECT_SOURCE_DIR}/tools/embed/embed_bytes.py
  COMMENT "Embedding the Silero VAD model"
  VERBATIM)
target_sources(larkspur_objs PRIVATE ${silero_src})
# Third-party data compiled into the shipped library: the package's copyright file names it.
set_source_files_properties(${silero_src} PROPERTIES QUILLET_THIRD_PARTY silero_vad)
