# Without the speaker diarizer's implementation in the library, a stand-in refuses to
# build a diarizer, so "identify_speakers" fails at load instead of linking to nothing.
file(GLOB diarizer_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/speaker-diarizer/*.cpp)
list(FILTER diarizer_sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
set(diarizer_implemented FALSE)
foreach(source ${diarizer_sources})
  file(STRINGS ${source} constructor REGEX "SpeakerDiarizer::SpeakerDiarizer\\(")
  if(constructor)
    set(diarizer_implemented TRUE)
  endif()
endforeach()
if(NOT diarizer_implemented)
  target_sources(larkspur_objs PRIVATE
                 ${CMAKE_CURRENT_SOURCE_DIR}/transcriber/fallback/speaker_diarizer_unavailable.cpp)
endif()

# The tests load ONNX Runtime: the leak checker skips the runtime's own process-wide state.
foreach(test_name ${folder}-tests)
  if(TEST ${test_name})
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/lsan-suppressions.txt")
  endif()
endforeach()
