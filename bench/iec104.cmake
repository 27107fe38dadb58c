# IEC 104 APCI framer: APDUs cut from a byte stream, whole and split across
# reads, against a plain copy of the same bytes in the same run.
kvo_add_bench(iec104_apci_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec104_apci_bench.cpp)
target_include_directories(iec104_apci_bench PRIVATE ${CMAKE_SOURCE_DIR}/iec104)

# Type-36 values from a server line to its client line over loopback (1 and 64
# stations) beside the codec's encoding and decoding in process.
kvo_add_bench(iec104_values_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec104_values_bench.cpp LIBS kvohost_core kvoieccodec)
target_compile_definitions(iec104_values_bench PRIVATE KVO_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
target_include_directories(iec104_values_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
if(TARGET KvoOrv104)
  add_dependencies(iec104_values_bench KvoOrv104)
endif()

# The receive path of a client line under the tests' APCI peer (one and fifteen
# objects an ASDU, k = 12, w = 8) and the routed value to APDU of a server
# line, each against a minimal reader or writer over loopback in the same run.
kvo_add_bench(iec104_receive_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec104_receive_bench.cpp LIBS kvohost_core)
target_compile_definitions(iec104_receive_bench PRIVATE KVO_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
target_include_directories(iec104_receive_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
if(TARGET KvoOrv104)
  add_dependencies(iec104_receive_bench KvoOrv104)
endif()
