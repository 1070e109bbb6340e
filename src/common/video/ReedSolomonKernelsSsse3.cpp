// 128-bit kernels: nibble tables with byte shuffles (SSSE3) and the affine
// instruction (GFNI, legacy SSE encoding). Instruction sets are enabled per
// function only, so this file is safe to link into a baseline build. Only the
// primitives are here; the region loops and both methods are shared
// (ReedSolomonKernelMethods.inc).
#include <immintrin.h>

#include <cstring>

#include "common/video/ReedSolomonKernels.h"

#define ZV_RS_VECTOR_TARGET __attribute__((target("ssse3")))
#define ZV_RS_AFFINE_TARGET __attribute__((target("ssse3,gfni")))

namespace zorvan::gf {
namespace {

using V = __m128i;
constexpr size_t kWidth = 16;
constexpr bool kMaskedPart = false;
constexpr int kNibbleGroup = 6;
constexpr int kNibbleUnroll = 1;
constexpr int kAffineGroup = 4;
constexpr int kAffineUnroll = 2;

ZV_RS_VECTOR_TARGET inline V Load(const uint8_t* p) {
  return _mm_loadu_si128((const V*)p);
}
ZV_RS_VECTOR_TARGET inline void Store(uint8_t* p, V v) {
  _mm_storeu_si128((V*)p, v);
}
ZV_RS_VECTOR_TARGET inline V Xor(V a, V b) {
  return _mm_xor_si128(a, b);
}
ZV_RS_VECTOR_TARGET inline V And(V a, V b) {
  return _mm_and_si128(a, b);
}
ZV_RS_VECTOR_TARGET inline V Xor3(V a, V b, V c) {
  return Xor(a, Xor(b, c));
}
// Through a zero-filled copy, so that no byte past `rest` is read or written.
ZV_RS_VECTOR_TARGET inline V LoadPart(const uint8_t* p, size_t rest) {
  alignas(16) uint8_t bytes[kWidth] = {};
  std::memcpy(bytes, p, rest);
  return Load(bytes);
}
ZV_RS_VECTOR_TARGET inline void StorePart(uint8_t* p, size_t rest, V v) {
  alignas(16) uint8_t bytes[kWidth];
  Store(bytes, v);
  std::memcpy(p, bytes, rest);
}
ZV_RS_VECTOR_TARGET inline void XorTail(uint8_t* dst, const uint8_t* src, size_t n) {
  TailXor(dst, src, n);
}
ZV_RS_VECTOR_TARGET inline V SplatByte(char b) {
  return _mm_set1_epi8(b);
}
ZV_RS_VECTOR_TARGET inline V ShiftRight4(V x) {
  return _mm_srli_epi64(x, 4);
}
ZV_RS_VECTOR_TARGET inline V LoadRow(const uint8_t* row) {
  return _mm_load_si128((const V*)row);
}
ZV_RS_VECTOR_TARGET inline V Shuffle(V table, V index) {
  return _mm_shuffle_epi8(table, index);
}
ZV_RS_AFFINE_TARGET inline V SplatMatrix(uint64_t m) {
  return _mm_set1_epi64x(static_cast<long long>(m));
}
ZV_RS_AFFINE_TARGET inline V Affine(V x, V m) {
  return _mm_gf2p8affine_epi64_epi8(x, m, 0);
}

#include "common/video/ReedSolomonKernelMethods.inc"

}  // namespace

GfKernels Ssse3Kernels() {
  return nibble::Kernels();
}
GfKernels GfniSsse3Kernels() {
  return affine::Kernels();
}

}  // namespace zorvan::gf
