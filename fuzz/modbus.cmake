# Modbus: the value codec alone.
kvo_add_fuzzer(modbus_decode_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/modbus_decode_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/modbus/MbCodec.cpp)
target_include_directories(modbus_decode_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/modbus)
