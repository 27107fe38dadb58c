# IEC 101 codec: the FT1.2 receiver, the ASDU header and the monitor decoders.
# The codec's sources are compiled into the target so that they carry the
# fuzzer's coverage instrumentation.
file(GLOB KVO101_CODEC_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/iec60870/codec/*.cpp)
kvo_add_fuzzer(iec101_codec_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_codec_fuzz.cpp ${KVO101_CODEC_FUZZ_SOURCES}
  ${CMAKE_SOURCE_DIR}/iec104/SentTrace104.cpp)
target_include_directories(iec101_codec_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/iec60870/codec ${CMAKE_SOURCE_DIR}/iec104)

# The shared FT1.2 primary link (a header-only template over the codec).
kvo_add_fuzzer(iec101_primary_link_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec101_primary_link_fuzz.cpp
  ${KVO101_CODEC_FUZZ_SOURCES})
target_include_directories(iec101_primary_link_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/iec60870/codec)
