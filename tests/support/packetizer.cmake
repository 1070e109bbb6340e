# Sending side of the native media track for tests, fuzz seeds, benchmarks and the local
# test host.
add_library(zv_test_packetizer STATIC ${CMAKE_CURRENT_LIST_DIR}/NativePacketizer.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/NativePacketizer.h)
target_include_directories(zv_test_packetizer PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                     ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(zv_test_packetizer PUBLIC zv_depacketizer zv_reedsolomon)
