#pragma once
// Processor feature queries for choosing vector kernels (x86-64 CPUID and XGETBV).
#include <string_view>

namespace zorvan {

// "ssse3": bit 9 and "sse4.2": bit 20 of ECX of CPUID leaf 1; "avx2": bit 5 and
// "avx512f": bit 16 of EBX
// of leaf 7; "gfni": bit 8 of ECX of leaf 7. A leaf the processor lacks answers
// false, and so does any other name. Says nothing about whether the operating
// system has enabled the registers (see OsEnabledVectorBits).
bool CpuHasFeature(std::string_view name);

// The 512-bit byte and word instructions (AVX-512BW: bit 30 of EBX of leaf 7).
bool CpuHasAvx512ByteWord();

// The widest vector state the operating system saves and restores (XCR0 read with
// XGETBV when the processor reports OSXSAVE): 512, 256 or 128 bits.
int OsEnabledVectorBits();

}  // namespace zorvan
