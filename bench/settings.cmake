# The documentation's picture of the settings window (docs/settings.png). Included from
# bench/CMakeLists.txt.
if(DERU_BUILD_UI AND DERU_BUILD_BENCH)
  add_executable(settings_shot ${CMAKE_CURRENT_SOURCE_DIR}/settings_shot.cpp)
  target_compile_options(settings_shot PRIVATE ${DERU_WARNINGS})
  target_link_libraries(settings_shot PRIVATE deru_dialogs)
endif()
