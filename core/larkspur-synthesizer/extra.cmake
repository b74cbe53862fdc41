# The synthesis catalogue lies under the same download server as the recognition models.
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/larkspur-synthesizer/tts_catalog.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS LARKSPUR_MODEL_DOWNLOAD_HOST="${LARKSPUR_MODEL_DOWNLOAD_HOST}")
