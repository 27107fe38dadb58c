# BACnet/IP receive path: the layer's sources are compiled into the fuzzer so
# that they carry its coverage instrumentation.
set(BACNET_FUZZ_LAYER
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Codec.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Link.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Services.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Tsm.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Core.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Texts.cpp)
kvo_add_fuzzer(bacnet_receive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bacnet/bacnet_receive.cpp ${BACNET_FUZZ_LAYER})
target_include_directories(bacnet_receive PRIVATE ${CMAKE_SOURCE_DIR}/bacnet/layer)
# Values between host tags and BACnet: the read loop and both conversions.
kvo_add_fuzzer(bacnet_values SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bacnet/bacnet_values.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/Values.cpp ${CMAKE_SOURCE_DIR}/bacnet/layer/Codec.cpp)
target_include_directories(bacnet_values PRIVATE ${CMAKE_SOURCE_DIR}/bacnet/layer ${CMAKE_SOURCE_DIR}/bacnet)
# The static address file: any text, every entry within its ranges.
kvo_add_fuzzer(bacnet_address_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bacnet/bacnet_address_file.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/AddressFile.cpp ${CMAKE_SOURCE_DIR}/bacnet/layer/Link.cpp
  ${CMAKE_SOURCE_DIR}/bacnet/layer/Codec.cpp)
target_include_directories(bacnet_address_file PRIVATE ${CMAKE_SOURCE_DIR}/bacnet/layer)
