# The call window's repaint with a large turned remote picture, and its CPU share while pictures
# arrive and each asks for a repaint (included from bench/CMakeLists.txt).
if(DERU_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  deru_bench(call_window_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/call_window_bench.cpp
    DEPS deru_call_window)
endif()
