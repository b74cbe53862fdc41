# Pairwise distances keep multiply and add apart on every instruction set (no fused
# multiply-add), so the clustering gives the same bits whichever one the machine runs.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/speaker-diarizer/linkage.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
