# The model download server (the part of the download base before "/model").
set(LARKSPUR_MODEL_DOWNLOAD_HOST "https://models.larkspur.invalid" CACHE STRING
    "Server address of the speech model downloads")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/larkspur-c-api/model_catalog.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS LARKSPUR_MODEL_DOWNLOAD_HOST="${LARKSPUR_MODEL_DOWNLOAD_HOST}")

# The tests load ONNX Runtime: the leak checker skips the runtime's own process-wide state.
foreach(test_name ${folder}-tests larkspur_c_api_test)
  if(TEST ${test_name})
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/lsan-suppressions.txt")
  endif()
endforeach()

# The C test makes its tone with the C maths library.
if(TARGET larkspur_c_api_test)
  target_link_libraries(larkspur_c_api_test PRIVATE m)
endif()
