// 512-bit kernels: nibble tables with 512-bit byte shuffles (AVX-512F/BW) and the
// affine instruction on 512-bit registers (GFNI). Instruction sets are enabled per
// function only, so this file is safe to link into a baseline build. A tail shorter
// than one vector takes at most one 256-bit and one 128-bit step before the last
// bytes go through the product table. The compiler offers the 512-bit affine
// instruction only together with AVX-512BW, which every processor with GFNI and
// AVX-512F has; the variant therefore also requires it.
#include <immintrin.h>

#include "common/ReedSolomonKernels.h"

// Each macro enables extra instruction sets for one function only: the first adds AVX-512BW for
// the 512-bit byte shuffle, the second adds GFNI for the affine variant, and the third serves
// helpers that need only 512-bit loads, stores and XOR. AVX2 is listed in all three for the
// 256-bit tail steps.
#define ZV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2")))
#define ZV_TARGET_GFNI_AVX512 __attribute__((target("avx512f,avx512bw,avx2,gfni")))
#define ZV_TARGET_AVX512F __attribute__((target("avx512f,avx2")))

namespace zorvan::gf {
namespace {

using Z = __m512i;
using V = __m256i;
using H = __m128i;

// The loads and stores are unaligned, so none of the buffers needs 64-byte alignment.
ZV_TARGET_AVX512F inline Z Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
ZV_TARGET_AVX512F inline void Store(uint8_t* p, Z v) { _mm512_storeu_si512(p, v); }
ZV_TARGET_AVX512F inline V Load32(const uint8_t* p) { return _mm256_loadu_si256((const V*)p); }
ZV_TARGET_AVX512F inline void Store32(uint8_t* p, V v) { _mm256_storeu_si256((V*)p, v); }
ZV_TARGET_AVX512F inline H Load16(const uint8_t* p) { return _mm_loadu_si128((const H*)p); }
ZV_TARGET_AVX512F inline void Store16(uint8_t* p, H v) { _mm_storeu_si128((H*)p, v); }

// Shared by both 512-bit variants.
ZV_TARGET_AVX512F void XorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  // Each pass handles four vectors (256 bytes). Then come single 64-byte vectors, one 32-byte step
  // and one 16-byte step. For n = 300: one 256-byte pass; the 64-byte loop is skipped; the 32-byte
  // step moves i to 288; the 16-byte step is skipped because 304 > 300; TailXor gets the last 12
  // bytes.
  for (; i + 256 <= n; i += 256) {
    const Z a0 = _mm512_xor_si512(Load(dst + i), Load(src + i));
    const Z a1 = _mm512_xor_si512(Load(dst + i + 64), Load(src + i + 64));
    const Z a2 = _mm512_xor_si512(Load(dst + i + 128), Load(src + i + 128));
    const Z a3 = _mm512_xor_si512(Load(dst + i + 192), Load(src + i + 192));
    Store(dst + i, a0);
    Store(dst + i + 64, a1);
    Store(dst + i + 128, a2);
    Store(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) Store(dst + i, _mm512_xor_si512(Load(dst + i), Load(src + i)));
  if (i + 32 <= n) {
    Store32(dst + i, _mm256_xor_si256(Load32(dst + i), Load32(src + i)));
    i += 32;
  }
  if (i + 16 <= n) {
    Store16(dst + i, _mm_xor_si128(Load16(dst + i), Load16(src + i)));
    i += 16;
  }
  // Fewer than 16 bytes are left here, possibly none.
  TailXor(dst + i, src + i, n - i);
}

// ---- nibble method ----

struct NibbleConst {
  // lo and hi are the 16-entry products for the low and high nibble of a source byte. Each is
  // broadcast to all four 128-bit lanes because the byte shuffle looks up only within its own
  // lane. mask isolates one nibble.
  Z lo, hi, mask;
};

ZV_TARGET_AVX512 inline NibbleConst Nibble(uint8_t c) {
  // Row c holds 32 bytes: the low-nibble table, then the high-nibble table. The aligned 128-bit
  // load requires both halves to start on 16-byte boundaries.
  return {_mm512_broadcast_i32x4(_mm_load_si128((const H*)kNibble.rows[c])),
          _mm512_broadcast_i32x4(_mm_load_si128((const H*)(kNibble.rows[c] + 16))),
          _mm512_set1_epi8(0x0F)};
}

ZV_TARGET_AVX512 inline Z Mul(const NibbleConst& k, Z x) {
  // Multiplication by c distributes over XOR, so c·x = c·(x & 0x0F) XOR c·(x & 0xF0), and each
  // half is one lookup. The 64-bit shift carries bits across byte borders, and masking after the
  // shift removes them. For x = 0x3A the low index is 0xA and the high index is 0x3.
  const Z lo = _mm512_and_si512(x, k.mask);
  const Z hi = _mm512_and_si512(_mm512_srli_epi64(x, 4), k.mask);
  return _mm512_xor_si512(_mm512_shuffle_epi8(k.lo, lo), _mm512_shuffle_epi8(k.hi, hi));
}

ZV_TARGET_AVX512 inline V Mul32(const NibbleConst& k, V x) {
  // Every 128-bit lane of the constants holds the same table, so the low 256 bits (and the low 128
  // bits in Mul16) are complete tables as they are.
  const V mask = _mm512_castsi512_si256(k.mask);
  const V lo = _mm256_and_si256(x, mask);
  const V hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(_mm512_castsi512_si256(k.lo), lo),
                          _mm256_shuffle_epi8(_mm512_castsi512_si256(k.hi), hi));
}

ZV_TARGET_AVX512 inline H Mul16(const NibbleConst& k, H x) {
  const H mask = _mm512_castsi512_si128(k.mask);
  const H lo = _mm_and_si128(x, mask);
  const H hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
  return _mm_xor_si128(_mm_shuffle_epi8(_mm512_castsi512_si128(k.lo), lo),
                       _mm_shuffle_epi8(_mm512_castsi512_si128(k.hi), hi));
}

// kAdd selects dst ^= c·src (true) or dst = c·src (false) at compile time, so the loops carry no
// run-time branch.
template <bool kAdd>
ZV_TARGET_AVX512 void NibbleRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const NibbleConst k = Nibble(c);
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    Z a0 = Mul(k, Load(src + i));
    Z a1 = Mul(k, Load(src + i + 64));
    Z a2 = Mul(k, Load(src + i + 128));
    Z a3 = Mul(k, Load(src + i + 192));
    if constexpr (kAdd) {
      a0 = _mm512_xor_si512(a0, Load(dst + i));
      a1 = _mm512_xor_si512(a1, Load(dst + i + 64));
      a2 = _mm512_xor_si512(a2, Load(dst + i + 128));
      a3 = _mm512_xor_si512(a3, Load(dst + i + 192));
    }
    Store(dst + i, a0);
    Store(dst + i + 64, a1);
    Store(dst + i + 128, a2);
    Store(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) {
    Z a = Mul(k, Load(src + i));
    if constexpr (kAdd) a = _mm512_xor_si512(a, Load(dst + i));
    Store(dst + i, a);
  }
  if (i + 32 <= n) {
    V a = Mul32(k, Load32(src + i));
    if constexpr (kAdd) a = _mm256_xor_si256(a, Load32(dst + i));
    Store32(dst + i, a);
    i += 32;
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

ZV_TARGET_AVX512 void MulAddNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // Multiplying by 1 is the identity, so multiply-add reduces to a plain XOR without table
  // lookups.
  if (c == 1) return XorRegion(dst, src, n);
  NibbleRegion<true>(dst, src, c, n);
}
ZV_TARGET_AVX512 void MulNibble(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  NibbleRegion<false>(dst, src, c, n);
}
ZV_TARGET_AVX512 void MulInPlaceNibble(uint8_t* buf, uint8_t c, size_t n) {
  // With c = 1 the buffer already holds the result. Otherwise src and dst are the same pointer;
  // this works because each step loads a span before storing to that same span.
  if (c != 1) NibbleRegion<false>(buf, buf, c, n);
}

// ---- affine method ----

ZV_TARGET_GFNI_AVX512 inline Z Mul(Z matrix, Z x) {
  // In each 64-bit lane the instruction multiplies every byte of x by an 8×8 bit matrix, with 0 as
  // the added constant. Multiplication by a fixed c is linear over GF(2), so one matrix per c
  // suffices.
  return _mm512_gf2p8affine_epi64_epi8(x, matrix, 0);
}
ZV_TARGET_GFNI_AVX512 inline V Mul32(Z matrix, V x) {
  return _mm256_gf2p8affine_epi64_epi8(x, _mm512_castsi512_si256(matrix), 0);
}
ZV_TARGET_GFNI_AVX512 inline H Mul16(Z matrix, H x) {
  return _mm_gf2p8affine_epi64_epi8(x, _mm512_castsi512_si128(matrix), 0);
}

template <bool kAdd>
ZV_TARGET_GFNI_AVX512 void AffineRegion(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // The 64-bit matrix for c is copied into all eight lanes.
  const Z matrix = _mm512_set1_epi64(static_cast<long long>(kAffine[c]));
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    Z a0 = Mul(matrix, Load(src + i));
    Z a1 = Mul(matrix, Load(src + i + 64));
    Z a2 = Mul(matrix, Load(src + i + 128));
    Z a3 = Mul(matrix, Load(src + i + 192));
    if constexpr (kAdd) {
      a0 = _mm512_xor_si512(a0, Load(dst + i));
      a1 = _mm512_xor_si512(a1, Load(dst + i + 64));
      a2 = _mm512_xor_si512(a2, Load(dst + i + 128));
      a3 = _mm512_xor_si512(a3, Load(dst + i + 192));
    }
    Store(dst + i, a0);
    Store(dst + i + 64, a1);
    Store(dst + i + 128, a2);
    Store(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) {
    Z a = Mul(matrix, Load(src + i));
    if constexpr (kAdd) a = _mm512_xor_si512(a, Load(dst + i));
    Store(dst + i, a);
  }
  if (i + 32 <= n) {
    V a = Mul32(matrix, Load32(src + i));
    if constexpr (kAdd) a = _mm256_xor_si256(a, Load32(dst + i));
    Store32(dst + i, a);
    i += 32;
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

// Both variants list multiply-add, in-place multiply and multiply in the same order, and both give
// 64, the byte size of one 512-bit register.
GfKernels Avx512Kernels() { return {MulAddNibble, MulInPlaceNibble, MulNibble, 64}; }
GfKernels GfniAvx512Kernels() { return {MulAddAffine, MulInPlaceAffine, MulAffine, 64}; }

}  // namespace zorvan::gf
