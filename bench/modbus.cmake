# Modbus over loopback TCP: our TCP master's polls against a libmodbus server
# beside a plain libmodbus client; our TCP slave's answers to a libmodbus
# client beside a libmodbus server's.
kvo_add_bench(modbus_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_bench.cpp LIBS kvombobj kvoproto kvoframe kvohost_core modbus)
target_include_directories(modbus_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(modbus_bench PRIVATE
  KVO_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" KVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(modbus_bench KvoOrvMB)
