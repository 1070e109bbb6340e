// The SCTP checksum: CRC32c test vectors (RFC 3720 appendix B.4 and the common check value)
// for both implementations, agreement of the two on every length and alignment, and the
// checksum field of a whole SCTP packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rtc/impl/SctpChecksum.h"

namespace {

using rtc::impl::Crc32c;
using rtc::impl::Crc32cInstruction;
using rtc::impl::Crc32cInstructionAvailable;
using rtc::impl::Crc32cPortable;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

struct Vector {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<Vector> Vectors() {
  std::vector<uint8_t> increasing(32), decreasing(32);
  for (int i = 0; i < 32; ++i) {
    increasing[i] = static_cast<uint8_t>(i);
    decreasing[i] = static_cast<uint8_t>(31 - i);
  }
  const std::string check = "123456789";
  return {
      {"empty", {}, 0x00000000},
      {"check value", {check.begin(), check.end()}, 0xE3069283},
      {"32 zero bytes", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {"32 bytes of ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"32 increasing bytes", increasing, 0x46DD794E},
      {"32 decreasing bytes", decreasing, 0x113FDB5C},
      {"iSCSI read command",
       Bytes({0x01, 0xC0, 0, 0, 0, 0, 0,    0, 0,    0, 0, 0,    0, 0, 0, 0,
              0x14, 0,    0, 0, 0, 0, 0x04, 0, 0,    0, 0, 0x14, 0, 0, 0, 0x18,
              0x28, 0,    0, 0, 0, 0, 0,    0, 0x02, 0, 0, 0,    0, 0, 0, 0}),
       0xD9963A56},
  };
}

TEST(SctpChecksum, KnownVectorsWithEveryImplementation) {
  for (const Vector& v : Vectors()) {
    EXPECT_EQ(Crc32cPortable(v.data.data(), v.data.size()), v.crc) << v.name;
    EXPECT_EQ(Crc32c(v.data.data(), v.data.size()), v.crc) << v.name;
    if (Crc32cInstructionAvailable())
      EXPECT_EQ(Crc32cInstruction(v.data.data(), v.data.size()), v.crc) << v.name;
  }
}

// The table form steps eight bytes at a time, the instruction form eight bytes and then
// single bytes: each must agree with the bit-at-a-time definition on every short length, at
// every start offset within a word, and on a whole packet.
uint32_t BitwiseCrc32c(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
  }
  return ~crc;
}

TEST(SctpChecksum, EveryImplementationAgreesOnEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(1300);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    std::vector<size_t> sizes(41);
    for (size_t size = 0; size < sizes.size(); ++size) sizes[size] = size;
    sizes.push_back(data.size() - offset);
    for (size_t size : sizes) {
      const uint8_t* start = data.data() + offset;
      const uint32_t expected = BitwiseCrc32c(start, size);
      ASSERT_EQ(Crc32cPortable(start, size), expected) << "offset " << offset << " size " << size;
      if (Crc32cInstructionAvailable())
        ASSERT_EQ(Crc32cInstruction(start, size), expected)
            << "offset " << offset << " size " << size;
    }
  }
}

// A SACK packet whose checksum an independent implementation computed: the field is filled
// whatever it held before, least significant byte first.
TEST(SctpChecksum, FillsThePacketHeader) {
  const std::vector<uint8_t> expected =
      Bytes({0x13, 0x88, 0x13, 0x88, 0x01, 0x02, 0x03, 0x04, 0x8B, 0x34, 0x64, 0xA9, 0x03, 0x00,
             0x00, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  for (uint8_t before : {0x00, 0xFF}) {
    std::vector<uint8_t> packet = expected;
    for (size_t i = 8; i < 12; ++i) packet[i] = before;
    rtc::impl::SetSctpChecksum(packet.data(), packet.size());
    EXPECT_EQ(packet, expected) << "checksum field held " << int(before);
  }
}

}  // namespace
