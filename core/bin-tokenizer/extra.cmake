include(${CMAKE_CURRENT_SOURCE_DIR}/ort-utils/extra.cmake)
