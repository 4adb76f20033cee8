# The sharer's capture path on a 1920 x 1080 Xvfb screen per picture, and its processor share at
# the default 4 pictures per second (included from bench/CMakeLists.txt).
deru_bench(screen_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_bench.cpp
  DEPS deru_media deru_test_xvfb)
