# Test programs that load ONNX Runtime run under the leak checker with its known
# process-wide allocations suppressed (they are the runtime's, not ours).
set(LARKSPUR_LSAN_ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/lsan-suppressions.txt")
if(TEST ${folder}-tests)
  set_tests_properties(${folder}-tests PROPERTIES ENVIRONMENT "${LARKSPUR_LSAN_ENV}")
endif()
