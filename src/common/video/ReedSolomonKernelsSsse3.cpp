// 128-bit kernels: nibble tables with byte shuffles (SSSE3) and the affine
// instruction (GFNI, legacy SSE encoding). Instruction sets are enabled per
// function only, so this file is safe to link into a baseline build.
//
// The nibble and the affine loops below walk a region the same way. They are written
// out twice on purpose: each is compiled for its own instruction set, and a shared body
// would have to be compiled with GFNI enabled, which the nibble variant must not need.
#include <immintrin.h>

#include "common/video/ReedSolomonKernels.h"

#define ZV_TARGET_SSSE3 __attribute__((target("ssse3")))
#define ZV_TARGET_GFNI_SSSE3 __attribute__((target("ssse3,gfni")))

namespace zorvan::gf {
namespace {

using V = __m128i;

ZV_TARGET_SSSE3 inline V Load(const uint8_t* p) {
  return _mm_loadu_si128((const V*)p);
}
ZV_TARGET_SSSE3 inline void Store(uint8_t* p, V v) {
  _mm_storeu_si128((V*)p, v);
}
ZV_TARGET_SSSE3 inline V LoadAligned(const uint8_t* p) {
  return _mm_load_si128((const V*)p);
}

ZV_TARGET_SSSE3 void XorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const V a0 = _mm_xor_si128(Load(dst + i), Load(src + i));
    const V a1 = _mm_xor_si128(Load(dst + i + 16), Load(src + i + 16));
    const V a2 = _mm_xor_si128(Load(dst + i + 32), Load(src + i + 32));
    const V a3 = _mm_xor_si128(Load(dst + i + 48), Load(src + i + 48));
    Store(dst + i, a0);
    Store(dst + i + 16, a1);
    Store(dst + i + 32, a2);
    Store(dst + i + 48, a3);
  }
  for (; i + 16 <= n; i += 16) Store(dst + i, _mm_xor_si128(Load(dst + i), Load(src + i)));
  TailXor(dst + i, src + i, n - i);
}

// ---- nibble method ----

struct NibbleConst {
  V lo, hi, mask;
};

ZV_TARGET_SSSE3 inline NibbleConst Nibble(uint8_t c) {
  return {_mm_load_si128((const V*)kNibble.rows[c]),
          _mm_load_si128((const V*)(kNibble.rows[c] + 16)), _mm_set1_epi8(0x0F)};
}

ZV_TARGET_SSSE3 inline V Mul(const NibbleConst& k, V x) {
  const V lo = _mm_and_si128(x, k.mask);
  const V hi = _mm_and_si128(_mm_srli_epi64(x, 4), k.mask);
  return _mm_xor_si128(_mm_shuffle_epi8(k.lo, lo), _mm_shuffle_epi8(k.hi, hi));
}

template <bool kAdd>
ZV_TARGET_SSSE3 void NibbleRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const NibbleConst k = Nibble(c);
  size_t i = 0;
  if (n >= 32) {
    // Bring the destination to a 16-byte boundary h, so that the four-vector steps
    // read it as an aligned memory operand: the first vector is done unaligned and
    // the aligned one at h overlaps it. Everything the two steps read is loaded
    // before either stores, so the overlap sees the original bytes.
    const size_t h = (0 - reinterpret_cast<uintptr_t>(dst)) & 15;
    if (h != 0) {
      V a0 = Mul(k, Load(src));
      V a1 = Mul(k, Load(src + h));
      if constexpr (kAdd) {
        a0 = _mm_xor_si128(a0, Load(dst));
        a1 = _mm_xor_si128(a1, Load(dst + h));
      }
      Store(dst, a0);
      Store(dst + h, a1);
      i = h + 16;
    }
  }
  // From here on the destination is 16-byte aligned whenever four vectors remain.
  for (; i + 64 <= n; i += 64) {
    V a0 = Mul(k, Load(src + i));
    V a1 = Mul(k, Load(src + i + 16));
    V a2 = Mul(k, Load(src + i + 32));
    V a3 = Mul(k, Load(src + i + 48));
    if constexpr (kAdd) {
      a0 = _mm_xor_si128(a0, LoadAligned(dst + i));
      a1 = _mm_xor_si128(a1, LoadAligned(dst + i + 16));
      a2 = _mm_xor_si128(a2, LoadAligned(dst + i + 32));
      a3 = _mm_xor_si128(a3, LoadAligned(dst + i + 48));
    }
    Store(dst + i, a0);
    Store(dst + i + 16, a1);
    Store(dst + i + 32, a2);
    Store(dst + i + 48, a3);
  }
  for (; i + 16 <= n; i += 16) {
    V a = Mul(k, Load(src + i));
    if constexpr (kAdd) a = _mm_xor_si128(a, Load(dst + i));
    Store(dst + i, a);
  }
  if constexpr (kAdd) {
    TailMulAdd(dst + i, src + i, c, n - i);
  } else {
    TailMul(dst + i, src + i, c, n - i);
  }
}

ZV_TARGET_SSSE3 void MulAddNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 1) return XorRegion(dst, src, n);
  NibbleRegion<true>(dst, src, c, n);
}
ZV_TARGET_SSSE3 void MulNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  NibbleRegion<false>(dst, src, c, n);
}
ZV_TARGET_SSSE3 void MulInPlaceNibble(uint8_t* buf, uint8_t c, size_t n) {
  if (c != 1) NibbleRegion<false>(buf, buf, c, n);
}

// ---- affine method ----

ZV_TARGET_GFNI_SSSE3 inline V Mul(V matrix, V x) {
  return _mm_gf2p8affine_epi64_epi8(x, matrix, 0);
}

template <bool kAdd>
ZV_TARGET_GFNI_SSSE3 void AffineRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const V matrix = _mm_set1_epi64x(static_cast<long long>(kAffine[c]));
  size_t i = 0;
  if (n >= 32) {
    // Bring the destination to a 16-byte boundary h, so that the four-vector steps
    // read it as an aligned memory operand: the first vector is done unaligned and
    // the aligned one at h overlaps it. Everything the two steps read is loaded
    // before either stores, so the overlap sees the original bytes.
    const size_t h = (0 - reinterpret_cast<uintptr_t>(dst)) & 15;
    if (h != 0) {
      V a0 = Mul(matrix, Load(src));
      V a1 = Mul(matrix, Load(src + h));
      if constexpr (kAdd) {
        a0 = _mm_xor_si128(a0, Load(dst));
        a1 = _mm_xor_si128(a1, Load(dst + h));
      }
      Store(dst, a0);
      Store(dst + h, a1);
      i = h + 16;
    }
  }
  // From here on the destination is 16-byte aligned whenever four vectors remain.
  for (; i + 64 <= n; i += 64) {
    V a0 = Mul(matrix, Load(src + i));
    V a1 = Mul(matrix, Load(src + i + 16));
    V a2 = Mul(matrix, Load(src + i + 32));
    V a3 = Mul(matrix, Load(src + i + 48));
    if constexpr (kAdd) {
      a0 = _mm_xor_si128(a0, LoadAligned(dst + i));
      a1 = _mm_xor_si128(a1, LoadAligned(dst + i + 16));
      a2 = _mm_xor_si128(a2, LoadAligned(dst + i + 32));
      a3 = _mm_xor_si128(a3, LoadAligned(dst + i + 48));
    }
    Store(dst + i, a0);
    Store(dst + i + 16, a1);
    Store(dst + i + 32, a2);
    Store(dst + i + 48, a3);
  }
  for (; i + 16 <= n; i += 16) {
    V a = Mul(matrix, Load(src + i));
    if constexpr (kAdd) a = _mm_xor_si128(a, Load(dst + i));
    Store(dst + i, a);
  }
  if constexpr (kAdd) {
    TailMulAdd(dst + i, src + i, c, n - i);
  } else {
    TailMul(dst + i, src + i, c, n - i);
  }
}

ZV_TARGET_GFNI_SSSE3 void MulAddAffine(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 1) return XorRegion(dst, src, n);
  AffineRegion<true>(dst, src, c, n);
}
ZV_TARGET_GFNI_SSSE3 void MulAffine(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  AffineRegion<false>(dst, src, c, n);
}
ZV_TARGET_GFNI_SSSE3 void MulInPlaceAffine(uint8_t* buf, uint8_t c, size_t n) {
  if (c != 1) AffineRegion<false>(buf, buf, c, n);
}

}  // namespace

GfKernels Ssse3Kernels() {
  return {MulAddNibble, MulInPlaceNibble, MulNibble, 16};
}
GfKernels GfniSsse3Kernels() {
  return {MulAddAffine, MulInPlaceAffine, MulAffine, 16};
}

}  // namespace zorvan::gf
