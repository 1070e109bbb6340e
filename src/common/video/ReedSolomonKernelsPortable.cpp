// Portable kernels: one GfMulTable look-up per byte.
#include <cstring>

#include "common/video/ReedSolomonKernels.h"

namespace zorvan::gf {
namespace {

void MulAddPortable(uint8_t* dst, const uint8_t* src, uint8_t c, size_t length) {
  if (c == 1) {
    TailXor(dst, src, length);
    return;
  }
  const uint8_t* row = GfMulTable + size_t{c} * 256;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    for (int b = 0; b < 8; ++b) dst[i + b] ^= row[src[i + b]];
  }
  TailMulAdd(dst + i, src + i, c, length - i);
}

void MulPortable(uint8_t* dst, const uint8_t* src, uint8_t c, size_t length) {
  const uint8_t* row = GfMulTable + size_t{c} * 256;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    for (int b = 0; b < 8; ++b) dst[i + b] = row[src[i + b]];
  }
  TailMul(dst + i, src + i, c, length - i);
}

void MulInPlacePortable(uint8_t* buffer, uint8_t c, size_t length) {
  if (c == 1) return;
  MulPortable(buffer, buffer, c, length);
}

}  // namespace

GfKernels PortableKernels() {
  return {MulAddPortable, MulInPlacePortable, MulPortable, 8};
}

}  // namespace zorvan::gf
