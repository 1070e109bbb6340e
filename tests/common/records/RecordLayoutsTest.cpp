/*
 * Checks the byte images that StoreRecord writes for default-constructed MonitorConfiguration and
 * AudioFormat blocks, and for a header built by MakeRecordHeader, against fixed offsets and
 * values. It also counts how many 16-bit values IsMessageTypeValue and IsRecordType accept.
 * Finally it shows that ReadRecordHeader accepts the stored header but rejects it after one byte
 * changes or when a byte is missing.
 */
#include <gtest/gtest.h>

#include "common/records/RecordLayouts.h"
#include "common/records/RecordTestSupport.h"

namespace zorvan::protocol {
namespace {

using record_test::ByteVector;
using record_test::ReadAt;

TEST(RecordLayoutsTest, NewBlocksHoldTheWriterDefaults) {
  ByteVector monitor(sizeof(MonitorConfiguration));
  StoreRecord(MonitorConfiguration{}, monitor.data());
  const struct {
    std::size_t offset;
    std::size_t width;
    std::uint64_t value;
  } monitor_fields[] = {{0, 4, 1920}, {4, 4, 1080}, {8, 4, 60},        {12, 4, 1},   {16, 4, 0},
                        {20, 4, 0},   {24, 4, 100}, {28, 4, 20000000}, {32, 2, 203}, {34, 1, 1},
                        {35, 1, 0},   {36, 1, 8},   {37, 1, 0},        {38, 1, 0},   {39, 1, 0},
                        {40, 1, 1},   {41, 3, 0},   {44, 4, 0}};
  for (const auto& f : monitor_fields) {
    SCOPED_TRACE(f.offset);
    std::uint64_t value = 0;
    // Copying width bytes into a zeroed 64-bit value gives the field's little-endian value on a
    // little-endian host, so 1-, 2-, 3- and 4-byte fields share one check.
    std::memcpy(&value, monitor.data() + f.offset, f.width);
    EXPECT_EQ(value, f.value);
  }

  ByteVector audio(sizeof(AudioFormat));
  StoreRecord(AudioFormat{}, audio.data());
  EXPECT_EQ(ReadAt<std::uint32_t>(audio, 0), 48000u);
  EXPECT_EQ(ReadAt<std::uint32_t>(audio, 4), 96000u);
  EXPECT_EQ(ReadAt<std::uint32_t>(audio, 8), 10000u);
  EXPECT_EQ(ReadAt<std::uint32_t>(audio, 12), 0u);
  EXPECT_EQ((ByteVector(audio.begin() + 16, audio.end())), (ByteVector{2, 16, 2, 1, 0, 0, 0, 0}));
}

TEST(RecordLayoutsTest, HeaderOfAWriterAndTheTypeTable) {
  const RecordHeader header =
      MakeRecordHeader(MESSAGE_TYPE_CLIPBOARD_HELLO, 0x0102030405060708ull, 5, RecordFlags::Answer);
  ByteVector bytes(sizeof(header));
  StoreRecord(header, bytes.data());
  // The id 0x0102030405060708 lands as 8 7 6 5 4 3 2 1 and the 5 as 5 0 0 0, so both integers are
  // stored little-endian; the whole header is 24 bytes.
  EXPECT_EQ(bytes, (ByteVector{'V', 'N', 'T', 'R', 1, 0, 0x00, 0x06, 44, 0, 0x03, 0,
                               5,   0,   0,   0,   8, 7, 6,    5,    4,  3, 2,    1}));

  int values = 0;
  int records = 0;
  // v is 32-bit so the loop can end after 0xFFFF; a 16-bit counter would wrap and never exit.
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    values += IsMessageTypeValue(v) ? 1 : 0;
    records += IsRecordType(v) ? 1 : 0;
  }
  EXPECT_EQ(values, 30);
  EXPECT_EQ(records, 26);  // all but unknown, the two handshake values and text
  EXPECT_FALSE(IsRecordType(MESSAGE_TYPE_TEXT));

  RecordHeader read{};
  EXPECT_TRUE(ReadRecordHeader(bytes, read));
  // Changing only the byte at offset 4 is enough to make ReadRecordHeader refuse the header it
  // accepted just above.
  bytes[4] = 2;
  EXPECT_FALSE(ReadRecordHeader(bytes, read));
  // 23 bytes is one short of the 24-byte header, so the length check alone has to reject it.
  EXPECT_FALSE(ReadRecordHeader(std::span(bytes).first(23), read));
}

}  // namespace
}  // namespace zorvan::protocol
