# IEC 101 codec: FT1.2 parse and build, element decode and encode, each against
# a plain pass over the same bytes in the same run.
kvo_add_bench(iec101_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_codec_bench.cpp LIBS kvo101codec)
