#pragma once
// The SCTP packet checksum, CRC32c (Castagnoli polynomial, reflected; RFC 9260 appendix A),
// computed with the processor's CRC32 instruction (SSE 4.2) where it has one, chosen once at
// run time, and with tables otherwise. Pure functions: any thread.
#include <cstddef>
#include <cstdint>

namespace rtc::impl {

// Offset and size of the checksum in the SCTP common header.
inline constexpr size_t kSctpChecksumOffset = 8;
inline constexpr size_t kSctpCommonHeaderSize = 12;

// CRC32c of `size` bytes (initial value and final complement included), with the fastest
// implementation this processor runs.
uint32_t Crc32c(const uint8_t* data, size_t size);

// The two implementations behind Crc32c. The instruction form may be called only where
// Crc32cInstructionAvailable() says so.
uint32_t Crc32cPortable(const uint8_t* data, size_t size);
bool Crc32cInstructionAvailable();
uint32_t Crc32cInstruction(const uint8_t* data, size_t size);

// Writes the checksum of a whole SCTP packet (common header and chunks, `size` at least
// kSctpCommonHeaderSize) into its header: CRC32c of the packet with the checksum field zero,
// its least significant byte first.
void SetSctpChecksum(uint8_t* packet, size_t size);

}  // namespace rtc::impl
