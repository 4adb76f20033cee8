# Profile picture encoding from a large camera-sized JPEG (included from bench/CMakeLists.txt).
deru_bench(image_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_bench.cpp DEPS deru_files)
