# The vector icons, the button discs and the default photo silhouette at the sizes the windows
# paint them (included from bench/CMakeLists.txt).
if(DERU_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  deru_bench(draw_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/draw_bench.cpp DEPS deru_ui)
endif()
