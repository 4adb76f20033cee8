# A full repaint of the main window, empty and with 200 contacts and 10000 messages; also writes
# the screenshots of both themes (--screenshots=DIR). Included from bench/CMakeLists.txt.
if(DERU_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  deru_bench(main_window_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main_window_bench.cpp
    DEPS deru_ui Qt6::Widgets)
endif()
