# The transport's media path (callback, SEI scan, reorder buffer, unit sink) and the input
# sender's throughput with coalescing (Release build, -DZV_BENCH=ON).
if(TARGET zv_transport)
  zv_add_bench(transport_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransportBench.cpp
               LIBS zv_transport zv_proto)
endif()
