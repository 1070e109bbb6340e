// Portable kernels: one GfMulTable look-up per byte.
#include <cstring>

#include "common/video/ReedSolomonKernels.h"

namespace zorvan::gf {
namespace {

// Multiplying by 1 leaves every byte unchanged, so the sum is a plain XOR and the table is not
// read.
void MulAddPortable(uint8_t* dst, const uint8_t* src, uint8_t c, size_t length) {
  if (c == 1) {
    TailXor(dst, src, length);
    return;
  }
  // Rows are 256 bytes, indexed by the source byte; constant 3 starts at offset 768.
  const uint8_t* row = GfMulTable + size_t{c} * 256;
  size_t i = 0;
  // Eight bytes per step, with TailMulAdd taking the 0 to 7 left over; a length of 21 gives 16
  // here and 5 in the tail.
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

// Multiplying by 1 changes nothing; otherwise each byte is read before the same index is written,
// so source and destination may be one buffer.
void MulInPlacePortable(uint8_t* buffer, uint8_t c, size_t length) {
  if (c == 1) return;
  MulPortable(buffer, buffer, c, length);
}

// Each output in 64-byte pieces held in a local buffer while every source is added
// in, so that the output is written once.
template <bool kAdd>
void DotProductPortable(uint8_t* const* outputs, int outputCount, const uint8_t* const* sources,
                        int sourceCount, const uint8_t* coefficients, size_t length) {
  constexpr size_t kPiece = 64;
  for (int o = 0; o < outputCount; ++o) {
    uint8_t* out = outputs[o];
    // Coefficients are row-major: output o uses the sourceCount entries starting at o x
    // sourceCount.
    const uint8_t* row = coefficients + size_t(o) * size_t(sourceCount);
    for (size_t i = 0; i < length; i += kPiece) {
      // The last piece may be short: a length of 150 gives 64, 64 and 22.
      const size_t n = length - i < kPiece ? length - i : kPiece;
      uint8_t acc[kPiece];
      // The add variant starts from the output's current bytes and the other from zero, so one
      // template both overwrites and accumulates.
      if (kAdd) {
        std::memcpy(acc, out + i, n);
      } else {
        std::memset(acc, 0, n);
      }
      for (int j = 0; j < sourceCount; ++j) {
        const uint8_t* product = GfMulTable + size_t{row[j]} * 256;
        const uint8_t* src = sources[j] + i;
        for (size_t b = 0; b < n; ++b) acc[b] ^= product[src[b]];
      }
      std::memcpy(out + i, acc, n);
    }
  }
}

}  // namespace

GfKernels PortableKernels() {
  return {MulAddPortable,          MulInPlacePortable, MulPortable, 8, DotProductPortable<false>,
          DotProductPortable<true>};
}

}  // namespace zorvan::gf
