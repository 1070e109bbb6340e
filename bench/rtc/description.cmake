# Cost of a peer's session description: parse time per line at growing sizes and the
# network thread's hold while an answer with the most candidates is applied
# (Release build, -DZV_BENCH=ON; run inside scripts/with-test-services or any host).
zv_add_bench(description_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/DescriptionBench.cpp LIBS zv_rtc)
