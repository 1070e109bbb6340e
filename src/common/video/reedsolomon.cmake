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
# The vector kernels are long unrolled loops of intrinsics. With AddressSanitizer's checks
# inlined at every access clang spends about 80 s of processor time on the 512-bit file of
# the fuzz build (8 s without the sanitizer); with each check a call it finds the same
# faults and compiles in a third of that.
if(ZV_FUZZ)
  # A flag string: a source file's option list takes no "SHELL:" group here (CMake 3.25).
  set_source_files_properties(${_zv_rs_kernels} PROPERTIES
    COMPILE_FLAGS "-mllvm -asan-instrumentation-with-call-threshold=0")
endif()
