# IEC 104 receive path: the APCI framer and ObrMek104VarIn of a line in both
# TCP roles.  The station object's sources, the family's shared sources, the
# codec and the frame are compiled into the target so that they carry its
# coverage instrumentation; the host stand-in gives the lines their records.
file(GLOB KVO104_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/iec104/*.cpp ${CMAKE_SOURCE_DIR}/iec60870/codec/*.cpp
     ${CMAKE_SOURCE_DIR}/frame/*.cpp)
list(REMOVE_ITEM KVO104_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/iec104/KvoOrv104.cpp)
kvo_add_fuzzer(iec104_apci_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec104_apci_fuzz.cpp ${KVO104_FUZZ_SOURCES}
  ${CMAKE_SOURCE_DIR}/proto/ProtoObject.cpp ${CMAKE_SOURCE_DIR}/iec60870/IecCommands.cpp
  ${CMAKE_SOURCE_DIR}/iec60870/MonitorEncode.cpp ${CMAKE_SOURCE_DIR}/iec60870/SendQueue.cpp
  ${CMAKE_SOURCE_DIR}/iec60870/Delivery.cpp ${CMAKE_SOURCE_DIR}/iec60870/IecTagKeys.cpp
  LIBS kvohost_core Qt5::Core)
target_include_directories(iec104_apci_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/iec104 ${CMAKE_SOURCE_DIR}/proto ${CMAKE_SOURCE_DIR}/iec60870
  ${CMAKE_SOURCE_DIR}/iec60870/codec ${CMAKE_SOURCE_DIR}/frame ${CMAKE_SOURCE_DIR}/host)
