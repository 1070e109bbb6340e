# Processor feature queries (CPUID), for every run-time choice of a kernel: the codec's
# below and the SCTP checksum's in the peer layer.
add_library(zv_cpu_features STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CpuFeatures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuFeatures.h)
target_include_directories(zv_cpu_features PUBLIC ${PROJECT_SOURCE_DIR}/src)

# Reed-Solomon erasure codec over GF(2^8) with run-time selected vector kernels.
# The kernel files carry their instruction sets in function target attributes; the
# target itself is built for the baseline processor.
file(GLOB _zv_rs_kernels CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonKernels*.cpp)
add_library(zv_reedsolomon STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonCodec.h
  ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonKernels.h
  ${_zv_rs_kernels})
target_include_directories(zv_reedsolomon PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_reedsolomon PUBLIC zv_cpu_features Threads::Threads)
