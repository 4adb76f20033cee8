# File staging figures and the OpenSSL-only reference of the download figure (included from
# bench/CMakeLists.txt; bench/files_netns.py runs the download figure with both).
deru_bench(files_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_bench.cpp DEPS deru_files)
if(DERU_BUILD_BENCH)
  add_executable(tls_file_ref ${CMAKE_CURRENT_SOURCE_DIR}/tls_file_ref.cpp)
  target_compile_options(tls_file_ref PRIVATE ${DERU_WARNINGS})
  target_include_directories(tls_file_ref PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tls_file_ref PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
