# Modbus: the value codec alone, and the framings' wire readers (the masters'
# answers, the slaves' requests), one target each from one source.
kvo_add_fuzzer(modbus_decode_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/modbus_decode_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/modbus/MbCodec.cpp)
target_include_directories(modbus_decode_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/modbus)

set(_mb_wire_targets modbus_rtu_answer_fuzz modbus_ascii_answer_fuzz modbus_tcp_answer_fuzz
  modbus_rtu_request_fuzz modbus_tcp_request_fuzz)
set(_mode 0)
foreach(_t ${_mb_wire_targets})
  kvo_add_fuzzer(${_t} SOURCES ${CMAKE_SOURCE_DIR}/fuzz/modbus_wire_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/modbus/MbWire.cpp ${CMAKE_SOURCE_DIR}/modbus/MbCodec.cpp)
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/modbus)
  target_compile_definitions(${_t} PRIVATE MB_FUZZ_MODE=${_mode})
  math(EXPR _mode "${_mode} + 1")
endforeach()
