# ISA-L serves as an independent oracle for parity and repair; only tests and
# benchmarks link it.
zv_add_test(reedsolomon_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonCodecTest.cpp
            LIBS zv_reedsolomon isal zv_test_allocations LABELS tsan)
