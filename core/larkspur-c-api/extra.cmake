# The model download server (the part of the download base before "/model").
set(LARKSPUR_MODEL_DOWNLOAD_HOST "https://models.larkspur.invalid" CACHE STRING
    "Server address of the speech model downloads")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/larkspur-c-api/model_catalog.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS LARKSPUR_MODEL_DOWNLOAD_HOST="${LARKSPUR_MODEL_DOWNLOAD_HOST}")

# The C test makes its tone with the C maths library.
if(TARGET larkspur_c_api_test)
  target_link_libraries(larkspur_c_api_test PRIVATE m)
endif()

# The shared library exports its flat functions and nothing else.
add_test(NAME larkspur_exports
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:larkspur> -P ${CMAKE_CURRENT_SOURCE_DIR}/larkspur-c-api/check_exports.cmake)
