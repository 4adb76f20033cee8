# The camera path of video calls per picture, and its processor share at the default frame rate
# (included from bench/CMakeLists.txt).
deru_bench(camera_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/camera_bench.cpp DEPS deru_media)
