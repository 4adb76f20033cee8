# The message view over a 10000-message conversation (included from bench/CMakeLists.txt).
if(DERU_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  deru_bench(chat_view_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chat_view_bench.cpp DEPS deru_ui)
endif()
# The documentation's picture of the view (docs/message-view.png).
if(DERU_BUILD_UI AND DERU_BUILD_BENCH)
  add_executable(chat_view_shot ${CMAKE_CURRENT_SOURCE_DIR}/chat_view_shot.cpp)
  target_compile_options(chat_view_shot PRIVATE ${DERU_WARNINGS})
  target_link_libraries(chat_view_shot PRIVATE deru_ui)
endif()
