# Reassembly speed of the native depacketizer (Release build, -DZV_BENCH=ON).
zv_add_bench(depacketizer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/DepacketizerBench.cpp
             LIBS zv_depacketizer zv_test_packetizer)
