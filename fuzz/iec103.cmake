# IEC 103: the FT1.2 receiver and the decoders of the ASDUs a protection
# device sends.  The codecs' sources are compiled into the target so that they
# carry the fuzzer's coverage instrumentation.
file(GLOB KVO103_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/iec60870/codec/*.cpp
     ${CMAKE_SOURCE_DIR}/iec103/codec/*.cpp)
kvo_add_fuzzer(iec103_asdu_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec103_asdu_fuzz.cpp ${KVO103_FUZZ_SOURCES})
target_include_directories(iec103_asdu_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/iec60870/codec ${CMAKE_SOURCE_DIR}/iec103/codec)
