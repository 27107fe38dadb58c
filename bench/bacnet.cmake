# BACnet/IP layer: encode and decode per service beside memcpy of the same
# octets; ReadProperty round trips on loopback beside a raw UDP round trip.
kvo_add_bench(bacnet_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bacnet_bench.cpp LIBS bacnet_layer)
target_include_directories(bacnet_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
