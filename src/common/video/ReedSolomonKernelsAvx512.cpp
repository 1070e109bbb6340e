// 512-bit kernels: nibble tables with 512-bit byte shuffles (AVX-512F/BW) and the
// affine instruction on 512-bit registers (GFNI). Instruction sets are enabled per
// function only, so this file is safe to link into a baseline build.
//
// Both variants use byte-masked loads and stores (AVX-512BW): a masked first vector
// brings the destination to a 64-byte boundary, so that the four-vector steps and
// single-vector steps store whole cache lines, and a masked last vector takes the
// bytes that remain; masked-off bytes are neither read nor written. A destination
// that straddles cache lines costs about twice the time of an aligned one, and
// shards inside a frame buffer are rarely aligned. The compiler offers the 512-bit
// affine instruction only together with AVX-512BW, which every processor with GFNI
// and AVX-512F has.
//
// The nibble and the affine loops below walk a region the same way. They are written
// out twice on purpose: each is compiled for its own instruction set, and a shared body
// would have to be compiled with GFNI enabled, which the nibble variant must not need.
#include <immintrin.h>

// GCC 12's 512-bit shift and broadcast intrinsics start from a self-initialised
// "undefined" register, which its -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/video/ReedSolomonKernels.h"

#define ZV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))
#define ZV_TARGET_GFNI_AVX512 __attribute__((target("avx512f,avx512bw,gfni")))

namespace zorvan::gf {
namespace {

using Z = __m512i;

ZV_TARGET_AVX512 inline Z Load(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}
ZV_TARGET_AVX512 inline Z LoadAligned(const uint8_t* p) {
  return _mm512_load_si512(p);
}
ZV_TARGET_AVX512 inline void StoreAligned(uint8_t* p, Z v) {
  _mm512_store_si512(p, v);
}
ZV_TARGET_AVX512 inline Z LoadMasked(__mmask64 m, const uint8_t* p) {
  return _mm512_maskz_loadu_epi8(m, p);
}
ZV_TARGET_AVX512 inline void StoreMasked(uint8_t* p, __mmask64 m, Z v) {
  _mm512_mask_storeu_epi8(p, m, v);
}

// The first `n` bytes (n < 64).
inline __mmask64 FirstBytes(size_t n) {
  return (uint64_t{1} << n) - 1;
}

// Bytes before the next 64-byte boundary of `p`, at most `n`.
inline size_t HeadBytes(const uint8_t* p, size_t n) {
  const size_t head = (0 - reinterpret_cast<uintptr_t>(p)) & 63;
  return head < n ? head : n;
}

// Shared by both 512-bit variants.
ZV_TARGET_AVX512 void XorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = HeadBytes(dst, n);
  if (i != 0) {
    const __mmask64 m = FirstBytes(i);
    StoreMasked(dst, m, _mm512_xor_si512(LoadMasked(m, dst), LoadMasked(m, src)));
  }
  for (; i + 256 <= n; i += 256) {
    const Z a0 = _mm512_xor_si512(LoadAligned(dst + i), Load(src + i));
    const Z a1 = _mm512_xor_si512(LoadAligned(dst + i + 64), Load(src + i + 64));
    const Z a2 = _mm512_xor_si512(LoadAligned(dst + i + 128), Load(src + i + 128));
    const Z a3 = _mm512_xor_si512(LoadAligned(dst + i + 192), Load(src + i + 192));
    StoreAligned(dst + i, a0);
    StoreAligned(dst + i + 64, a1);
    StoreAligned(dst + i + 128, a2);
    StoreAligned(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) {
    StoreAligned(dst + i, _mm512_xor_si512(LoadAligned(dst + i), Load(src + i)));
  }
  if (i < n) {
    const __mmask64 m = FirstBytes(n - i);
    StoreMasked(dst + i, m, _mm512_xor_si512(LoadMasked(m, dst + i), LoadMasked(m, src + i)));
  }
}

// ---- nibble method ----

struct NibbleConst {
  Z lo, hi, mask;
};

ZV_TARGET_AVX512 inline NibbleConst Nibble(uint8_t c) {
  return {_mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)kNibble.rows[c])),
          _mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)(kNibble.rows[c] + 16))),
          _mm512_set1_epi8(0x0F)};
}

ZV_TARGET_AVX512 inline Z Mul(const NibbleConst& k, Z x) {
  // Keep x in a register: otherwise the compiler reads the source twice, once for
  // each nibble, and the loads become the bottleneck.
  __asm__("" : "+v"(x));
  const Z lo = _mm512_and_si512(x, k.mask);
  const Z hi = _mm512_and_si512(_mm512_srli_epi64(x, 4), k.mask);
  return _mm512_xor_si512(_mm512_shuffle_epi8(k.lo, lo), _mm512_shuffle_epi8(k.hi, hi));
}

template <bool kAdd>
ZV_TARGET_AVX512 void NibbleRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const NibbleConst k = Nibble(c);
  size_t i = HeadBytes(dst, n);
  if (i != 0) {
    const __mmask64 m = FirstBytes(i);
    Z a = Mul(k, LoadMasked(m, src));
    if constexpr (kAdd) a = _mm512_xor_si512(a, LoadMasked(m, dst));
    StoreMasked(dst, m, a);
  }
  for (; i + 256 <= n; i += 256) {
    Z a0 = Mul(k, Load(src + i));
    Z a1 = Mul(k, Load(src + i + 64));
    Z a2 = Mul(k, Load(src + i + 128));
    Z a3 = Mul(k, Load(src + i + 192));
    if constexpr (kAdd) {
      a0 = _mm512_xor_si512(a0, LoadAligned(dst + i));
      a1 = _mm512_xor_si512(a1, LoadAligned(dst + i + 64));
      a2 = _mm512_xor_si512(a2, LoadAligned(dst + i + 128));
      a3 = _mm512_xor_si512(a3, LoadAligned(dst + i + 192));
    }
    StoreAligned(dst + i, a0);
    StoreAligned(dst + i + 64, a1);
    StoreAligned(dst + i + 128, a2);
    StoreAligned(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) {
    Z a = Mul(k, Load(src + i));
    if constexpr (kAdd) a = _mm512_xor_si512(a, LoadAligned(dst + i));
    StoreAligned(dst + i, a);
  }
  if (i < n) {
    const __mmask64 m = FirstBytes(n - i);
    Z a = Mul(k, LoadMasked(m, src + i));
    if constexpr (kAdd) a = _mm512_xor_si512(a, LoadMasked(m, dst + i));
    StoreMasked(dst + i, m, a);
  }
}

ZV_TARGET_AVX512 void MulAddNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 1) return XorRegion(dst, src, n);
  NibbleRegion<true>(dst, src, c, n);
}
ZV_TARGET_AVX512 void MulNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  NibbleRegion<false>(dst, src, c, n);
}
ZV_TARGET_AVX512 void MulInPlaceNibble(uint8_t* buf, uint8_t c, size_t n) {
  if (c != 1) NibbleRegion<false>(buf, buf, c, n);
}

// ---- affine method ----

ZV_TARGET_GFNI_AVX512 inline Z Mul(Z matrix, Z x) {
  return _mm512_gf2p8affine_epi64_epi8(x, matrix, 0);
}

template <bool kAdd>
ZV_TARGET_GFNI_AVX512 void AffineRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const Z matrix = _mm512_set1_epi64(static_cast<long long>(kAffine[c]));
  size_t i = HeadBytes(dst, n);
  if (i != 0) {
    const __mmask64 m = FirstBytes(i);
    Z a = Mul(matrix, LoadMasked(m, src));
    if constexpr (kAdd) a = _mm512_xor_si512(a, LoadMasked(m, dst));
    StoreMasked(dst, m, a);
  }
  for (; i + 256 <= n; i += 256) {
    Z a0 = Mul(matrix, Load(src + i));
    Z a1 = Mul(matrix, Load(src + i + 64));
    Z a2 = Mul(matrix, Load(src + i + 128));
    Z a3 = Mul(matrix, Load(src + i + 192));
    if constexpr (kAdd) {
      a0 = _mm512_xor_si512(a0, LoadAligned(dst + i));
      a1 = _mm512_xor_si512(a1, LoadAligned(dst + i + 64));
      a2 = _mm512_xor_si512(a2, LoadAligned(dst + i + 128));
      a3 = _mm512_xor_si512(a3, LoadAligned(dst + i + 192));
    }
    StoreAligned(dst + i, a0);
    StoreAligned(dst + i + 64, a1);
    StoreAligned(dst + i + 128, a2);
    StoreAligned(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) {
    Z a = Mul(matrix, Load(src + i));
    if constexpr (kAdd) a = _mm512_xor_si512(a, LoadAligned(dst + i));
    StoreAligned(dst + i, a);
  }
  if (i < n) {
    const __mmask64 m = FirstBytes(n - i);
    Z a = Mul(matrix, LoadMasked(m, src + i));
    if constexpr (kAdd) a = _mm512_xor_si512(a, LoadMasked(m, dst + i));
    StoreMasked(dst + i, m, a);
  }
}

ZV_TARGET_GFNI_AVX512 void MulAddAffine(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 1) return XorRegion(dst, src, n);
  AffineRegion<true>(dst, src, c, n);
}
ZV_TARGET_GFNI_AVX512 void MulAffine(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  AffineRegion<false>(dst, src, c, n);
}
ZV_TARGET_GFNI_AVX512 void MulInPlaceAffine(uint8_t* buf, uint8_t c, size_t n) {
  if (c != 1) AffineRegion<false>(buf, buf, c, n);
}

}  // namespace

GfKernels Avx512Kernels() {
  return {MulAddNibble, MulInPlaceNibble, MulNibble, 64};
}
GfKernels GfniAvx512Kernels() {
  return {MulAddAffine, MulInPlaceAffine, MulAffine, 64};
}

}  // namespace zorvan::gf
