// 512-bit kernels: nibble tables with 512-bit byte shuffles (AVX-512F/BW) and the
// affine instruction on 512-bit registers (GFNI). Instruction sets are enabled per
// function only, so this file is safe to link into a baseline build. Only the
// primitives are here; the region loops and both methods are shared
// (ReedSolomonKernelMethods.inc). The compiler offers the 512-bit affine instruction
// only together with AVX-512BW, which every processor with GFNI and AVX-512F has.
#include <immintrin.h>

#include <cstring>

// GCC 12's 512-bit shift and broadcast intrinsics start from a self-initialised
// "undefined" register, which its -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/video/ReedSolomonKernels.h"

#define ZV_RS_VECTOR_TARGET __attribute__((target("avx512f,avx512bw")))
#define ZV_RS_AFFINE_TARGET __attribute__((target("avx512f,avx512bw,gfni")))

namespace zorvan::gf {
namespace {

using V = __m512i;
constexpr size_t kWidth = 64;
constexpr bool kMaskedPart = true;
constexpr int kNibbleGroup = 6;
constexpr int kNibbleUnroll = 2;
constexpr int kAffineGroup = 8;
constexpr int kAffineUnroll = 2;

ZV_RS_VECTOR_TARGET inline V Load(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}
ZV_RS_VECTOR_TARGET inline void Store(uint8_t* p, V v) {
  _mm512_storeu_si512(p, v);
}
ZV_RS_VECTOR_TARGET inline V Xor(V a, V b) {
  return _mm512_xor_si512(a, b);
}
ZV_RS_VECTOR_TARGET inline V And(V a, V b) {
  return _mm512_and_si512(a, b);
}
ZV_RS_VECTOR_TARGET inline V Xor3(V a, V b, V c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}
// Byte-masked (AVX-512BW): the masked-off bytes are neither read nor written.
ZV_RS_VECTOR_TARGET inline V LoadPart(const uint8_t* p, size_t rest) {
  return _mm512_maskz_loadu_epi8((uint64_t{1} << rest) - 1, p);
}
ZV_RS_VECTOR_TARGET inline void StorePart(uint8_t* p, size_t rest, V v) {
  _mm512_mask_storeu_epi8(p, (uint64_t{1} << rest) - 1, v);
}
ZV_RS_VECTOR_TARGET inline void XorTail(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n != 0) StorePart(dst, n, Xor(LoadPart(dst, n), LoadPart(src, n)));
}
ZV_RS_VECTOR_TARGET inline V SplatByte(char b) {
  return _mm512_set1_epi8(b);
}
ZV_RS_VECTOR_TARGET inline V ShiftRight4(V x) {
  return _mm512_srli_epi64(x, 4);
}
ZV_RS_VECTOR_TARGET inline V LoadRow(const uint8_t* row) {
  return _mm512_broadcast_i32x4(_mm_load_si128((const __m128i*)row));
}
ZV_RS_VECTOR_TARGET inline V Shuffle(V table, V index) {
  return _mm512_shuffle_epi8(table, index);
}
ZV_RS_AFFINE_TARGET inline V SplatMatrix(uint64_t m) {
  return _mm512_set1_epi64(static_cast<long long>(m));
}
ZV_RS_AFFINE_TARGET inline V Affine(V x, V m) {
  return _mm512_gf2p8affine_epi64_epi8(x, m, 0);
}

#include "common/video/ReedSolomonKernelMethods.inc"

}  // namespace

GfKernels Avx512Kernels() {
  return nibble::Kernels();
}
GfKernels GfniAvx512Kernels() {
  return affine::Kernels();
}

}  // namespace zorvan::gf
