// 512-bit kernels: nibble tables with 512-bit byte shuffles (AVX-512F/BW) and the
// affine instruction on 512-bit registers (GFNI). Instruction sets are enabled per
// function only, so this file is safe to link into a baseline build. The region
// loops are shared (ReedSolomonKernelLoops.inc), compiled once for each method.
// The compiler offers the 512-bit affine instruction only together with AVX-512BW,
// which every processor with GFNI and AVX-512F has.
#include <immintrin.h>

#include <cstring>

// GCC 12's 512-bit shift and broadcast intrinsics start from a self-initialised
// "undefined" register, which its -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/video/ReedSolomonKernels.h"

#define ZV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace zorvan::gf {
namespace {

using V = __m512i;
constexpr size_t kWidth = 64;
constexpr bool kMaskedPart = true;

ZV_TARGET_AVX512 inline V Load(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}
ZV_TARGET_AVX512 inline void Store(uint8_t* p, V v) {
  _mm512_storeu_si512(p, v);
}
ZV_TARGET_AVX512 inline V Xor(V a, V b) {
  return _mm512_xor_si512(a, b);
}
[[maybe_unused]] ZV_TARGET_AVX512 inline V And(V a, V b) {
  return _mm512_and_si512(a, b);
}
ZV_TARGET_AVX512 inline V Xor3(V a, V b, V c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}
// Byte-masked (AVX-512BW): the masked-off bytes are neither read nor written.
ZV_TARGET_AVX512 inline V LoadPart(const uint8_t* p, size_t rest) {
  return _mm512_maskz_loadu_epi8((uint64_t{1} << rest) - 1, p);
}
ZV_TARGET_AVX512 inline void StorePart(uint8_t* p, size_t rest, V v) {
  _mm512_mask_storeu_epi8(p, (uint64_t{1} << rest) - 1, v);
}

// Byte-masked first and last vectors (AVX-512BW); masked-off bytes are neither read
// nor written.
ZV_TARGET_AVX512 void XorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    const V a0 = Xor(Load(dst + i), Load(src + i));
    const V a1 = Xor(Load(dst + i + 64), Load(src + i + 64));
    const V a2 = Xor(Load(dst + i + 128), Load(src + i + 128));
    const V a3 = Xor(Load(dst + i + 192), Load(src + i + 192));
    Store(dst + i, a0);
    Store(dst + i + 64, a1);
    Store(dst + i + 128, a2);
    Store(dst + i + 192, a3);
  }
  for (; i + 64 <= n; i += 64) Store(dst + i, Xor(Load(dst + i), Load(src + i)));
  if (i < n) {
    const __mmask64 m = (uint64_t{1} << (n - i)) - 1;
    _mm512_mask_storeu_epi8(
        dst + i, m, Xor(_mm512_maskz_loadu_epi8(m, dst + i), _mm512_maskz_loadu_epi8(m, src + i)));
  }
}

namespace nibble {

#define ZV_RS_TARGET ZV_TARGET_AVX512
using Factor = const uint8_t*;  // the two 16-byte rows of the constant
struct Input {
  V lo, hi;
};
inline Factor MakeFactor(uint8_t c) {
  return kNibble.rows[c];
}
ZV_RS_TARGET inline Input Split(V x) {
  const V mask = _mm512_set1_epi8(0x0F);
  return {_mm512_and_si512(x, mask), _mm512_and_si512(_mm512_srli_epi64(x, 4), mask)};
}
ZV_RS_TARGET inline V Product(Factor f, const Input& x) {
  const V lo = _mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)f));
  const V hi = _mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)(f + 16)));
  return Xor(_mm512_shuffle_epi8(lo, x.lo), _mm512_shuffle_epi8(hi, x.hi));
}
struct Held {
  V lo, hi;
};
ZV_RS_TARGET inline Held Hold(Factor f) {
  return {_mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)f)),
          _mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)(f + 16)))};
}
ZV_RS_TARGET inline V Product(const Held& h, const Input& x) {
  return Xor(_mm512_shuffle_epi8(h.lo, x.lo), _mm512_shuffle_epi8(h.hi, x.hi));
}
constexpr int kGroup = 6;
constexpr int kUnroll = 2;
#include "common/video/ReedSolomonKernelLoops.inc"
#undef ZV_RS_TARGET

}  // namespace nibble

namespace affine {

#define ZV_RS_TARGET __attribute__((target("avx512f,avx512bw,gfni")))
using Factor = uint64_t;  // the bit matrix of the constant
using Input = V;
inline Factor MakeFactor(uint8_t c) {
  return kAffine[c];
}
ZV_RS_TARGET inline Input Split(V x) {
  return x;
}
ZV_RS_TARGET inline V Product(Factor f, V x) {
  return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(f)), 0);
}
using Held = V;
ZV_RS_TARGET inline Held Hold(Factor f) {
  return _mm512_set1_epi64(static_cast<long long>(f));
}
ZV_RS_TARGET inline V Product(Held h, V x) {
  return _mm512_gf2p8affine_epi64_epi8(x, h, 0);
}
constexpr int kGroup = 8;
constexpr int kUnroll = 2;
#include "common/video/ReedSolomonKernelLoops.inc"
#undef ZV_RS_TARGET

}  // namespace affine

}  // namespace

GfKernels Avx512Kernels() {
  return nibble::Kernels();
}
GfKernels GfniAvx512Kernels() {
  return affine::Kernels();
}

}  // namespace zorvan::gf
