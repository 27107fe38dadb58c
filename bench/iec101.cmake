# IEC 101 codec: FT1.2 parse and build, element decode and encode, each against
# a plain pass over the same bytes in the same run.
kvo_add_bench(iec101_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_codec_bench.cpp LIBS kvoieccodec)
# IEC 101 monitor encoder: one frame from a queue against a plain packing of
# the same queue in the same run.
kvo_add_bench(iec101_encode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_encode_bench.cpp ${CMAKE_SOURCE_DIR}/iec60870/MonitorEncode.cpp
          ${CMAKE_SOURCE_DIR}/frame/OrvDT.cpp
  LIBS kvoieccodec)
target_include_directories(iec101_encode_bench PRIVATE ${CMAKE_SOURCE_DIR}/iec60870 ${CMAKE_SOURCE_DIR}/frame)
# IEC 101 pair: values per second from a controlled-station line to a
# control-station line over loopback against the same values through encoder,
# receiver and decoder in process; bytes written per delivered value against
# the least the frames need.
kvo_add_bench(iec101_pair_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_pair_bench.cpp ${CMAKE_SOURCE_DIR}/iec60870/MonitorEncode.cpp
          ${CMAKE_SOURCE_DIR}/frame/OrvDT.cpp
  LIBS kvohost_core kvoieccodec)
target_include_directories(iec101_pair_bench PRIVATE ${CMAKE_SOURCE_DIR}/iec60870 ${CMAKE_SOURCE_DIR}/frame
                           ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(iec101_pair_bench PRIVATE KVO_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
if(TARGET KvoOrv101)
  add_dependencies(iec101_pair_bench KvoOrv101)
endif()
