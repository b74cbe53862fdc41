# The model download server (the part of the download base before "/model").
set(LARKSPUR_MODEL_DOWNLOAD_HOST "https://models.larkspur.invalid" CACHE STRING
    "Server address of the speech model downloads")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/larkspur-c-api/model_catalog.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS LARKSPUR_MODEL_DOWNLOAD_HOST="${LARKSPUR_MODEL_DOWNLOAD_HOST}")
