# Data-channel round trip and goodput between two peers of the layer on loopback
# (Release build, -DZV_BENCH=ON; run inside scripts/with-test-services or any host).
zv_add_bench(datachannel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataChannelBench.cpp LIBS zv_rtc)
