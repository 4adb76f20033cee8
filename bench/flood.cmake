# Load generator of the text flood figure (included from bench/CMakeLists.txt;
# bench/flood_netns.py runs it against a client).
if(DERU_BUILD_BENCH)
  add_executable(text_flood ${CMAKE_CURRENT_SOURCE_DIR}/text_flood.cpp)
  target_compile_options(text_flood PRIVATE ${DERU_WARNINGS})
  target_link_libraries(text_flood PRIVATE deru_protocol deru_transport deru_core)
endif()
