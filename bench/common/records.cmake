# Packet decoding and encoding against a bare protobuf-lite parse and serialize of
# the same bytes (Release build, -DZV_BENCH=ON).
if(TARGET benchmark::benchmark)
  zv_add_bench(records_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketFramingBench.cpp
               LIBS zv_records zv_test_allocations benchmark::benchmark)
endif()
