// 256-bit kernels: nibble tables with byte shuffles (AVX2) and the affine
// instruction (GFNI, VEX encoding). Instruction sets are enabled per function only,
// so this file is safe to link into a baseline build. The region loops are shared
// (ReedSolomonKernelLoops.inc), compiled once for each method.
#include <immintrin.h>

#include <cstring>

#include "common/video/ReedSolomonKernels.h"

#define ZV_TARGET_AVX2 __attribute__((target("avx2")))

namespace zorvan::gf {
namespace {

using V = __m256i;
constexpr size_t kWidth = 32;
constexpr bool kMaskedPart = false;

ZV_TARGET_AVX2 inline V Load(const uint8_t* p) {
  return _mm256_loadu_si256((const V*)p);
}
ZV_TARGET_AVX2 inline void Store(uint8_t* p, V v) {
  _mm256_storeu_si256((V*)p, v);
}
ZV_TARGET_AVX2 inline V Xor(V a, V b) {
  return _mm256_xor_si256(a, b);
}
ZV_TARGET_AVX2 inline V And(V a, V b) {
  return _mm256_and_si256(a, b);
}
ZV_TARGET_AVX2 inline V Xor3(V a, V b, V c) {
  return Xor(a, Xor(b, c));
}
// Through a zero-filled copy, so that no byte past `rest` is read or written.
ZV_TARGET_AVX2 inline V LoadPart(const uint8_t* p, size_t rest) {
  alignas(32) uint8_t bytes[kWidth] = {};
  std::memcpy(bytes, p, rest);
  return Load(bytes);
}
ZV_TARGET_AVX2 inline void StorePart(uint8_t* p, size_t rest, V v) {
  alignas(32) uint8_t bytes[kWidth];
  Store(bytes, v);
  std::memcpy(p, bytes, rest);
}

ZV_TARGET_AVX2 void XorRegion(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const V a0 = Xor(Load(dst + i), Load(src + i));
    const V a1 = Xor(Load(dst + i + 32), Load(src + i + 32));
    const V a2 = Xor(Load(dst + i + 64), Load(src + i + 64));
    const V a3 = Xor(Load(dst + i + 96), Load(src + i + 96));
    Store(dst + i, a0);
    Store(dst + i + 32, a1);
    Store(dst + i + 64, a2);
    Store(dst + i + 96, a3);
  }
  for (; i + 32 <= n; i += 32) Store(dst + i, Xor(Load(dst + i), Load(src + i)));
  if (i + 16 <= n) {
    _mm_storeu_si128((__m128i*)(dst + i),
                     _mm_xor_si128(_mm_loadu_si128((const __m128i*)(dst + i)),
                                   _mm_loadu_si128((const __m128i*)(src + i))));
    i += 16;
  }
  TailXor(dst + i, src + i, n - i);
}

namespace nibble {

#define ZV_RS_TARGET ZV_TARGET_AVX2
using Factor = const uint8_t*;  // the two 16-byte rows of the constant
struct Input {
  V lo, hi;
};
inline Factor MakeFactor(uint8_t c) {
  return kNibble.rows[c];
}
ZV_RS_TARGET inline Input Split(V x) {
  const V mask = _mm256_set1_epi8(0x0F);
  return {_mm256_and_si256(x, mask), _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)};
}
ZV_RS_TARGET inline V Product(Factor f, const Input& x) {
  const V lo = _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)f));
  const V hi = _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)(f + 16)));
  return Xor(_mm256_shuffle_epi8(lo, x.lo), _mm256_shuffle_epi8(hi, x.hi));
}
struct Held {
  V lo, hi;
};
ZV_RS_TARGET inline Held Hold(Factor f) {
  return {_mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)f)),
          _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)(f + 16)))};
}
ZV_RS_TARGET inline V Product(const Held& h, const Input& x) {
  return Xor(_mm256_shuffle_epi8(h.lo, x.lo), _mm256_shuffle_epi8(h.hi, x.hi));
}
constexpr int kGroup = 6;
constexpr int kUnroll = 1;
#include "common/video/ReedSolomonKernelLoops.inc"
#undef ZV_RS_TARGET

}  // namespace nibble

namespace affine {

#define ZV_RS_TARGET __attribute__((target("avx2,gfni")))
using Factor = uint64_t;  // the bit matrix of the constant
using Input = V;
inline Factor MakeFactor(uint8_t c) {
  return kAffine[c];
}
ZV_RS_TARGET inline Input Split(V x) {
  return x;
}
ZV_RS_TARGET inline V Product(Factor f, V x) {
  return _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(static_cast<long long>(f)), 0);
}
using Held = V;
ZV_RS_TARGET inline Held Hold(Factor f) {
  return _mm256_set1_epi64x(static_cast<long long>(f));
}
ZV_RS_TARGET inline V Product(Held h, V x) {
  return _mm256_gf2p8affine_epi64_epi8(x, h, 0);
}
constexpr int kGroup = 6;
constexpr int kUnroll = 2;
#include "common/video/ReedSolomonKernelLoops.inc"
#undef ZV_RS_TARGET

}  // namespace affine

}  // namespace

GfKernels Avx2Kernels() {
  return nibble::Kernels();
}
GfKernels GfniAvx2Kernels() {
  return affine::Kernels();
}

}  // namespace zorvan::gf
