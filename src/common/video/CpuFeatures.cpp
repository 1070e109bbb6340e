#include "common/video/CpuFeatures.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZV_X86 1
#endif

namespace zorvan {
namespace {

struct Registers {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool valid = false;
};

// CPUID leaf/subleaf 0, or invalid when the processor does not have the leaf.
Registers Cpuid(uint32_t leaf) {
  Registers r;
#ifdef ZV_X86
  if (static_cast<uint32_t>(__get_cpuid_max(0, nullptr)) < leaf) return r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  r.valid = true;
#else
  (void)leaf;
#endif
  return r;
}

bool Bit(uint32_t value, int bit) {
  return ((value >> bit) & 1u) != 0;
}

}  // namespace

bool CpuHasFeature(std::string_view name) {
  if (name == "ssse3" || name == "sse4.2") {
    const Registers r = Cpuid(1);
    return r.valid && Bit(r.ecx, name == "ssse3" ? 9 : 20);
  }
  if (name == "avx2" || name == "avx512f" || name == "gfni") {
    const Registers r = Cpuid(7);
    if (!r.valid) return false;
    if (name == "avx2") return Bit(r.ebx, 5);
    if (name == "avx512f") return Bit(r.ebx, 16);
    return Bit(r.ecx, 8);
  }
  return false;
}

bool CpuHasAvx512ByteWord() {
  const Registers r = Cpuid(7);
  return r.valid && Bit(r.ebx, 30);
}

int OsEnabledVectorBits() {
#ifdef ZV_X86
  const Registers r = Cpuid(1);
  // OSXSAVE (bit 27) makes XGETBV usable; AVX (bit 28) is needed for the YMM state.
  if (!r.valid || !Bit(r.ecx, 27) || !Bit(r.ecx, 28)) return 128;
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const uint64_t xcr0 = (uint64_t{hi} << 32) | lo;
  // XMM and YMM state: bits 1 and 2; opmask, upper ZMM halves and ZMM16-31: bits 5-7.
  if ((xcr0 & 0x6) != 0x6) return 128;
  if ((xcr0 & 0xE0) != 0xE0) return 256;
  return 512;
#else
  return 128;
#endif
}

}  // namespace zorvan
