// 256-bit kernels: nibble tables with byte shuffles (AVX2) and the affine
// instruction (GFNI, VEX encoding). Instruction sets are enabled per function only,
// so this file is safe to link into a baseline build. Regions of 64 bytes or more
// first bring the destination to a 32-byte boundary (a store that straddles two
// cache lines costs nearly twice as much, and shards inside a frame buffer are
// rarely aligned). A tail of 16 bytes or more takes one 128-bit step before the
// last bytes go through the product table.
//
// The nibble and the affine loops below walk a region the same way. They are written
// out twice on purpose: each is compiled for its own instruction set, and a shared body
// would have to be compiled with GFNI enabled, which the nibble variant must not need.
#include <immintrin.h>

#include "common/video/ReedSolomonKernels.h"

#define ZV_TARGET_AVX2 __attribute__((target("avx2")))
#define ZV_TARGET_GFNI_AVX2 __attribute__((target("avx2,gfni")))

namespace zorvan::gf {
namespace {

using V = __m256i;
using H = __m128i;

ZV_TARGET_AVX2 inline V Load(const uint8_t* p) {
  return _mm256_loadu_si256((const V*)p);
}
ZV_TARGET_AVX2 inline void Store(uint8_t* p, V v) {
  _mm256_storeu_si256((V*)p, v);
}
ZV_TARGET_AVX2 inline H Load16(const uint8_t* p) {
  return _mm_loadu_si128((const H*)p);
}
ZV_TARGET_AVX2 inline void Store16(uint8_t* p, H v) {
  _mm_storeu_si128((H*)p, v);
}

ZV_TARGET_AVX2 void XorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const V a0 = _mm256_xor_si256(Load(dst + i), Load(src + i));
    const V a1 = _mm256_xor_si256(Load(dst + i + 32), Load(src + i + 32));
    const V a2 = _mm256_xor_si256(Load(dst + i + 64), Load(src + i + 64));
    const V a3 = _mm256_xor_si256(Load(dst + i + 96), Load(src + i + 96));
    Store(dst + i, a0);
    Store(dst + i + 32, a1);
    Store(dst + i + 64, a2);
    Store(dst + i + 96, a3);
  }
  for (; i + 32 <= n; i += 32) Store(dst + i, _mm256_xor_si256(Load(dst + i), Load(src + i)));
  if (i + 16 <= n) {
    Store16(dst + i, _mm_xor_si128(Load16(dst + i), Load16(src + i)));
    i += 16;
  }
  TailXor(dst + i, src + i, n - i);
}

// ---- nibble method ----

struct NibbleConst {
  V lo, hi, mask;
};

ZV_TARGET_AVX2 inline NibbleConst Nibble(uint8_t c) {
  return {_mm256_broadcastsi128_si256(_mm_load_si128((const H*)kNibble.rows[c])),
          _mm256_broadcastsi128_si256(_mm_load_si128((const H*)(kNibble.rows[c] + 16))),
          _mm256_set1_epi8(0x0F)};
}

ZV_TARGET_AVX2 inline V Mul(const NibbleConst& k, V x) {
  // Keep x in a register: otherwise the compiler reads the source twice, once for
  // each nibble, and the loads become the bottleneck.
  __asm__("" : "+v"(x));
  const V lo = _mm256_and_si256(x, k.mask);
  const V hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), k.mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(k.lo, lo), _mm256_shuffle_epi8(k.hi, hi));
}

ZV_TARGET_AVX2 inline H Mul16(const NibbleConst& k, H x) {
  const H mask = _mm256_castsi256_si128(k.mask);
  const H lo = _mm_and_si128(x, mask);
  const H hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
  return _mm_xor_si128(_mm_shuffle_epi8(_mm256_castsi256_si128(k.lo), lo),
                       _mm_shuffle_epi8(_mm256_castsi256_si128(k.hi), hi));
}

template <bool kAdd>
ZV_TARGET_AVX2 void NibbleRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const NibbleConst k = Nibble(c);
  size_t i = 0;
  if (n >= 64) {
    // Bring the destination to a 32-byte boundary h: the first vector is done
    // unaligned and the aligned one at h overlaps it. Everything the two steps read
    // is loaded before either stores, so the overlap sees the original bytes.
    const size_t h = (0 - reinterpret_cast<uintptr_t>(dst)) & 31;
    if (h != 0) {
      const V s0 = Load(src);
      const V s1 = Load(src + h);
      V a0 = Mul(k, s0);
      V a1 = Mul(k, s1);
      if constexpr (kAdd) {
        a0 = _mm256_xor_si256(a0, Load(dst));
        a1 = _mm256_xor_si256(a1, Load(dst + h));
      }
      Store(dst, a0);
      Store(dst + h, a1);
      i = h + 32;
    }
  }
  for (; i + 128 <= n; i += 128) {
    V a0 = Mul(k, Load(src + i));
    V a1 = Mul(k, Load(src + i + 32));
    V a2 = Mul(k, Load(src + i + 64));
    V a3 = Mul(k, Load(src + i + 96));
    if constexpr (kAdd) {
      a0 = _mm256_xor_si256(a0, Load(dst + i));
      a1 = _mm256_xor_si256(a1, Load(dst + i + 32));
      a2 = _mm256_xor_si256(a2, Load(dst + i + 64));
      a3 = _mm256_xor_si256(a3, Load(dst + i + 96));
    }
    Store(dst + i, a0);
    Store(dst + i + 32, a1);
    Store(dst + i + 64, a2);
    Store(dst + i + 96, a3);
  }
  for (; i + 32 <= n; i += 32) {
    V a = Mul(k, Load(src + i));
    if constexpr (kAdd) a = _mm256_xor_si256(a, Load(dst + i));
    Store(dst + i, a);
  }
  if (i + 16 <= n) {
    H a = Mul16(k, Load16(src + i));
    if constexpr (kAdd) a = _mm_xor_si128(a, Load16(dst + i));
    Store16(dst + i, a);
    i += 16;
  }
  if constexpr (kAdd) {
    TailMulAdd(dst + i, src + i, c, n - i);
  } else {
    TailMul(dst + i, src + i, c, n - i);
  }
}

ZV_TARGET_AVX2 void MulAddNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 1) return XorRegion(dst, src, n);
  NibbleRegion<true>(dst, src, c, n);
}
ZV_TARGET_AVX2 void MulNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  NibbleRegion<false>(dst, src, c, n);
}
ZV_TARGET_AVX2 void MulInPlaceNibble(uint8_t* buf, uint8_t c, size_t n) {
  if (c != 1) NibbleRegion<false>(buf, buf, c, n);
}

// ---- affine method ----

ZV_TARGET_GFNI_AVX2 inline V Mul(V matrix, V x) {
  return _mm256_gf2p8affine_epi64_epi8(x, matrix, 0);
}
ZV_TARGET_GFNI_AVX2 inline H Mul16(V matrix, H x) {
  return _mm_gf2p8affine_epi64_epi8(x, _mm256_castsi256_si128(matrix), 0);
}

template <bool kAdd>
ZV_TARGET_GFNI_AVX2 void AffineRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const V matrix = _mm256_set1_epi64x(static_cast<long long>(kAffine[c]));
  size_t i = 0;
  if (n >= 64) {
    // Bring the destination to a 32-byte boundary h: the first vector is done
    // unaligned and the aligned one at h overlaps it. Everything the two steps read
    // is loaded before either stores, so the overlap sees the original bytes.
    const size_t h = (0 - reinterpret_cast<uintptr_t>(dst)) & 31;
    if (h != 0) {
      const V s0 = Load(src);
      const V s1 = Load(src + h);
      V a0 = Mul(matrix, s0);
      V a1 = Mul(matrix, s1);
      if constexpr (kAdd) {
        a0 = _mm256_xor_si256(a0, Load(dst));
        a1 = _mm256_xor_si256(a1, Load(dst + h));
      }
      Store(dst, a0);
      Store(dst + h, a1);
      i = h + 32;
    }
  }
  for (; i + 128 <= n; i += 128) {
    V a0 = Mul(matrix, Load(src + i));
    V a1 = Mul(matrix, Load(src + i + 32));
    V a2 = Mul(matrix, Load(src + i + 64));
    V a3 = Mul(matrix, Load(src + i + 96));
    if constexpr (kAdd) {
      a0 = _mm256_xor_si256(a0, Load(dst + i));
      a1 = _mm256_xor_si256(a1, Load(dst + i + 32));
      a2 = _mm256_xor_si256(a2, Load(dst + i + 64));
      a3 = _mm256_xor_si256(a3, Load(dst + i + 96));
    }
    Store(dst + i, a0);
    Store(dst + i + 32, a1);
    Store(dst + i + 64, a2);
    Store(dst + i + 96, a3);
  }
  for (; i + 32 <= n; i += 32) {
    V a = Mul(matrix, Load(src + i));
    if constexpr (kAdd) a = _mm256_xor_si256(a, Load(dst + i));
    Store(dst + i, a);
  }
  if (i + 16 <= n) {
    H a = Mul16(matrix, Load16(src + i));
    if constexpr (kAdd) a = _mm_xor_si128(a, Load16(dst + i));
    Store16(dst + i, a);
    i += 16;
  }
  if constexpr (kAdd) {
    TailMulAdd(dst + i, src + i, c, n - i);
  } else {
    TailMul(dst + i, src + i, c, n - i);
  }
}

ZV_TARGET_GFNI_AVX2 void MulAddAffine(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 1) return XorRegion(dst, src, n);
  AffineRegion<true>(dst, src, c, n);
}
ZV_TARGET_GFNI_AVX2 void MulAffine(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  AffineRegion<false>(dst, src, c, n);
}
ZV_TARGET_GFNI_AVX2 void MulInPlaceAffine(uint8_t* buf, uint8_t c, size_t n) {
  if (c != 1) AffineRegion<false>(buf, buf, c, n);
}

}  // namespace

GfKernels Avx2Kernels() {
  return {MulAddNibble, MulInPlaceNibble, MulNibble, 32};
}
GfKernels GfniAvx2Kernels() {
  return {MulAddAffine, MulInPlaceAffine, MulAffine, 32};
}

}  // namespace zorvan::gf
