# Colour conversions against libyuv's, and H.264 encode + decode through the system's library
# (included from bench/CMakeLists.txt). libyuv is the reference only: nothing else links it.
if(DERU_BUILD_BENCH)
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
endif()
deru_bench(codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp
  DEPS deru_media ${LIBYUV_LIBRARY})
if(DERU_BUILD_BENCH)
  target_include_directories(codec_bench PRIVATE ${LIBYUV_INCLUDE_DIR})
endif()
