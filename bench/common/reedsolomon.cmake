# Reed-Solomon repair and multiply-add against ISA-L (Release build, -DZV_BENCH=ON).
zv_add_bench(reedsolomon_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonBench.cpp
             LIBS zv_reedsolomon isal)
