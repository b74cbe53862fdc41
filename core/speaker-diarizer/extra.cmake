# The diarizer tests load ONNX Runtime: run them under the leak checker with the
# runtime's own process-wide allocations suppressed.
if(TEST ${folder}-tests)
  set_tests_properties(${folder}-tests PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/lsan-suppressions.txt")
endif()

# Pairwise distances keep multiply and add apart on every instruction set (no fused
# multiply-add), so the clustering gives the same bits whichever one the machine runs.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/speaker-diarizer/linkage.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
