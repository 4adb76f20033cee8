# The message view over a 10000-message conversation (included from bench/CMakeLists.txt).
if(DERU_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  deru_bench(chat_view_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chat_view_bench.cpp DEPS deru_ui)
endif()
