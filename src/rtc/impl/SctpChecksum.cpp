/*
 * Computes CRC32c two ways and picks one per process: a table loop that folds eight bytes per step
 * through eight compile-time tables, and on x86-64 the SSE 4.2 crc32 instruction. Crc32c chooses
 * on its first call. SetSctpChecksum zeroes the header field, checksums the whole packet and
 * stores the result byte by byte.
 */
#include "rtc/impl/SctpChecksum.h"

#include <array>
#include <cstring>

#include "common/video/CpuFeatures.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#define ZV_CRC32C_INSTRUCTION 1
#endif

namespace rtc::impl {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 bit-reversed

// Slicing by eight: kTables[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    tables[0][b] = crc;
  }
  // Each later table moves an entry of the previous one through one more zero byte, using table 0
  // for that byte.
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b)
      tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
  }
  return tables;
}
constexpr Tables kTables = MakeTables();

uint32_t LoadLittle32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t Crc32cPortable(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (; size >= 8; data += 8, size -= 8) {
    // Little-endian loads match the reflected bit order: the block's first byte, in low's lowest
    // byte, has seven bytes after it and so uses kTables[7].
    const uint32_t low = crc ^ LoadLittle32(data);
    const uint32_t high = LoadLittle32(data + 4);
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  for (; size > 0; ++data, --size) crc = (crc >> 8) ^ kTables[0][(crc ^ *data) & 0xFF];
  return ~crc;
}

bool Crc32cInstructionAvailable() {
#ifdef ZV_CRC32C_INSTRUCTION
  return zorvan::CpuHasFeature("sse4.2");
#else
  return false;
#endif
}

#ifdef ZV_CRC32C_INSTRUCTION
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(const uint8_t* data, size_t size) {
  uint64_t crc = 0xFFFFFFFF;
  for (; size >= 8; data += 8, size -= 8) {
    uint64_t word;
    std::memcpy(&word, data, sizeof(word));
    crc = _mm_crc32_u64(crc, word);
  }
  // The 64-bit instruction leaves the CRC in the low 32 bits, so narrowing before the byte loop
  // loses nothing.
  uint32_t crc32 = static_cast<uint32_t>(crc);
  for (; size > 0; ++data, --size) crc32 = _mm_crc32_u8(crc32, *data);
  return ~crc32;
}
#else
uint32_t Crc32cInstruction(const uint8_t* data, size_t size) {
  return Crc32cPortable(data, size);
}
#endif

uint32_t Crc32c(const uint8_t* data, size_t size) {
  using Function = uint32_t (*)(const uint8_t*, size_t);
  // A function-local static is initialised once, on the first call, even when threads call it
  // together.
  static const Function chosen =
      Crc32cInstructionAvailable() ? &Crc32cInstruction : &Crc32cPortable;
  return chosen(data, size);
}

void SetSctpChecksum(uint8_t* packet, size_t size) {
  uint8_t* field = packet + kSctpChecksumOffset;
  std::memset(field, 0, 4);
  const uint32_t crc = Crc32c(packet, size);
  for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(crc >> (8 * i));
}

}  // namespace rtc::impl
