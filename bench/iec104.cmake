# IEC 104 APCI framer: APDUs cut from a byte stream, whole and split across
# reads, against a plain copy of the same bytes in the same run.
kvo_add_bench(iec104_apci_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec104_apci_bench.cpp)
target_include_directories(iec104_apci_bench PRIVATE ${CMAKE_SOURCE_DIR}/iec104)
