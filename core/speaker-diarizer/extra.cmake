# The diarizer tests load ONNX Runtime: run them under the leak checker with the
# runtime's own process-wide allocations suppressed.
if(TEST ${folder}-tests)
  set_tests_properties(${folder}-tests PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/lsan-suppressions.txt")
endif()
