# The tests load ONNX Runtime: the leak checker skips the runtime's own process-wide state.
foreach(test_name ${folder}-tests)
  if(TEST ${test_name})
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/lsan-suppressions.txt")
  endif()
endforeach()
