# IEC 101 codec: FT1.2 parse and build, element decode and encode, each against
# a plain pass over the same bytes in the same run.
kvo_add_bench(iec101_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_codec_bench.cpp LIBS kvo101codec)
# IEC 101 monitor encoder: one frame from a queue against a plain packing of
# the same queue in the same run.
kvo_add_bench(iec101_encode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_encode_bench.cpp ${CMAKE_SOURCE_DIR}/iec101/MonitorEncode.cpp
          ${CMAKE_SOURCE_DIR}/frame/OrvDT.cpp
  LIBS kvo101codec)
target_include_directories(iec101_encode_bench PRIVATE ${CMAKE_SOURCE_DIR}/iec101 ${CMAKE_SOURCE_DIR}/frame)
