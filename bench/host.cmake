# Host stand-in benchmarks: what idle lines cost (CPU, wake-ups, memory) and what
# routed texts cost (time per value, memory).
kvo_add_bench(host_idle_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_idle_lines.cpp LIBS kvohost_core)
target_compile_definitions(host_idle_lines PRIVATE KVO_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
target_include_directories(host_idle_lines PRIVATE ${CMAKE_SOURCE_DIR}/tests)
if(TARGET KvoOrv101)
  add_dependencies(host_idle_lines KvoOrv101)
endif()
kvo_add_bench(host_routed_texts SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_routed_texts.cpp LIBS kvohost_core)
target_compile_definitions(host_routed_texts PRIVATE KVO_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
if(TARGET KvoTestEcho)
  add_dependencies(host_routed_texts KvoTestEcho)
endif()
