#pragma once
// Internal to the Reed-Solomon codec: GF(2^8) constant tables and the kernel sets
// of each variant. The vector kernels live in per-instruction-set files compiled
// with function target attributes only, so nothing here may be built for anything
// but the baseline processor.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/video/ReedSolomonCodec.h"

namespace zorvan::gf {

inline constexpr unsigned kPolynomial = 0x11D;

// Most sources (and outputs) of one dot product: every shard of a block.
inline constexpr int kMaxSources = 255;

// Carry-less multiply reduced by the field polynomial, for building the tables.
constexpr uint8_t MulSlow(uint8_t a, uint8_t b) {
  unsigned x = a;
  unsigned product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= kPolynomial;
  }
  return static_cast<uint8_t>(product);
}

// 2^i for i = 0 to 509, so that a sum of two logarithms needs no reduction.
inline constexpr std::array<uint8_t, 510> kExp = [] {
  std::array<uint8_t, 510> table{};
  uint8_t x = 1;
  for (int i = 0; i < 510; ++i) {
    table[i] = x;
    x = MulSlow(x, 2);
  }
  return table;
}();

// log2 of each non-zero byte; the entry for 0 is unused (0).
inline constexpr std::array<uint8_t, 256> kLog = [] {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 255; ++i) table[kExp[i]] = static_cast<uint8_t>(i);
  return table;
}();

// Multiplicative inverse of each non-zero byte; the entry for 0 is 0.
inline constexpr std::array<uint8_t, 256> kInverse = [] {
  std::array<uint8_t, 256> table{};
  for (int a = 1; a < 256; ++a) table[a] = kExp[255 - kLog[a]];
  return table;
}();

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  return (a == 0 || b == 0) ? 0 : kExp[kLog[a] + kLog[b]];
}

// For each constant c: c x n (bytes 0 to 15) and c x (n << 4) (bytes 16 to 31) for
// n = 0 to 15, the two shuffle rows of the nibble method.
struct alignas(64) NibbleTables {
  uint8_t rows[256][32];
};
inline constexpr NibbleTables kNibble = [] {
  NibbleTables t{};
  for (int c = 0; c < 256; ++c) {
    for (int n = 0; n < 16; ++n) {
      t.rows[c][n] = MulSlow(static_cast<uint8_t>(c), static_cast<uint8_t>(n));
      t.rows[c][16 + n] = MulSlow(static_cast<uint8_t>(c), static_cast<uint8_t>(n << 4));
    }
  }
  return t;
}();

// For each constant c: the 8 x 8 bit matrix of the multiplication by c as the
// operand of GF2P8AFFINEQB. Bit i of the product is the parity of (x AND byte 7 - i),
// so byte 7 - i has bit j set when bit i of c x 2^j is set.
inline constexpr std::array<uint64_t, 256> kAffine = [] {
  std::array<uint64_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    uint64_t matrix = 0;
    for (int j = 0; j < 8; ++j) {
      const uint8_t column = MulSlow(static_cast<uint8_t>(c), static_cast<uint8_t>(1u << j));
      for (int i = 0; i < 8; ++i) {
        if (column & (1u << i)) matrix |= uint64_t{1} << (8 * (7 - i) + j);
      }
    }
    table[c] = matrix;
  }
  return table;
}();

// 64 zero bytes then 64 bytes of 0xFF: the vector of width w loaded at 64 - w + n
// selects its last n bytes.
struct alignas(64) LastBytesMask {
  uint8_t bytes[128];
};
inline constexpr LastBytesMask kLastBytesMaskTable = [] {
  LastBytesMask t{};
  for (int i = 64; i < 128; ++i) t.bytes[i] = 0xFF;
  return t;
}();
inline constexpr const uint8_t* kLastBytesMask = kLastBytesMaskTable.bytes;

// Fills GfMulTable exactly once (thread-safe).
void EnsureMulTable();

// Scalar tails through GfMulTable; shared by every variant.
inline void TailMulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const uint8_t* row = GfMulTable + size_t{c} * 256;
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}
inline void TailMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const uint8_t* row = GfMulTable + size_t{c} * 256;
  for (size_t i = 0; i < n; ++i) dst[i] = row[src[i]];
}
inline void TailXor(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Kernel sets, one per variant. The vector ones must only be used when the machine
// runs them (see GfVariantAvailable).
GfKernels PortableKernels();
GfKernels Ssse3Kernels();
GfKernels GfniSsse3Kernels();
GfKernels Avx2Kernels();
GfKernels GfniAvx2Kernels();
GfKernels Avx512Kernels();
GfKernels GfniAvx512Kernels();

}  // namespace zorvan::gf
