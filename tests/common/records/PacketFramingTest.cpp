/*
 * Tests the framing that turns a record stream into wire packets and back. EncodePacket and
 * PacketEncoder put a stream into one protobuf Packet holding a record batch. When that packet
 * would pass kMaxPacketBytes, they cut the serialized batch into fragment packets of
 * kFragmentDataBytes that share one message id, and PacketDecoder reassembles those pieces.
 * Helpers build keyboard and clipboard streams, derive the reference protobuf form record by
 * record with EncodeRecord, and search for a last clipboard chunk size that lands a packet or
 * batch on an exact byte count. Decode returns 0 while a batch is pending, 1 with the complete
 * stream in the output, and -1 on refusal, which empties the output and drops any pending batch.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "common/records/PacketFraming.h"
#include "common/records/RecordConversion.h"
#include "common/records/RecordTestSupport.h"

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;
using record_test::ByteVector;
using record_test::Concat;
using record_test::Filled;
using record_test::RecordBytes;
using record_test::WriteAt;
using Packets = std::vector<ByteVector>;

// Concatenates count keyboard records; record i gets scan code i and passes i + 1 as the last
// RecordBytes argument, so every record differs and a dropped, repeated or reordered record fails
// the equality checks. The tests use counts of at most 257, so the 16-bit scan code never wraps.
ByteVector KeyboardStream(std::size_t count) {
  ByteVector stream;
  for (std::size_t i = 0; i < count; ++i) {
    KeyboardInput key;
    key.scan_code = static_cast<std::uint16_t>(i);
    key.pressed = 1;
    const ByteVector record = RecordBytes(key, {}, RecordFlags::Standard, i + 1);
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

// Builds one clipboard chunk whose header declares data_size trailing bytes, all set to the low
// byte of sequence, so chunks of one stream differ in content. transfer_id and total_size are the
// same in every chunk; only the size and sequence vary.
ByteVector ClipboardChunk(std::size_t data_size, std::uint64_t sequence) {
  ClipboardRecord clip;
  clip.header = MakeRecordHeader(MESSAGE_TYPE_CLIPBOARD_CHUNK, sequence,
                                 static_cast<std::uint32_t>(data_size));
  clip.transfer_id = 42;
  clip.total_size = 1u << 20;
  return RecordBytes(clip, Filled(data_size, static_cast<std::uint8_t>(sequence)));
}

// Full-size clipboard chunks followed by one of `last` data bytes.
ByteVector ClipboardStream(std::size_t full_chunks, std::size_t last) {
  ByteVector stream;
  for (std::size_t i = 0; i < full_chunks; ++i) {
    const ByteVector chunk = ClipboardChunk(kMaxClipboardDataBytes, i + 1);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  }
  // The last chunk continues the numbering at full_chunks + 1. Its size `last` is the one value
  // SolveLastChunk adjusts to hit a byte count, since the full chunks are fixed at
  // kMaxClipboardDataBytes.
  const ByteVector chunk = ClipboardChunk(last, full_chunks + 1);
  stream.insert(stream.end(), chunk.begin(), chunk.end());
  return stream;
}

// The protobuf forms of a stream, built record by record.
pb::Packet PacketOf(const ByteVector& stream) {
  pb::Packet packet;
  packet.set_version(1);
  auto* batch = packet.mutable_record_batch();
  std::size_t pos = 0;
  // Walks the stream using each header's fixed_size + trailing_size as the step, so the stream
  // must be well formed. Each record is converted on its own with EncodeRecord, giving the batch
  // the framing is expected to serialize.
  while (pos < stream.size()) {
    const auto header = LoadRecord<RecordHeader>(stream.data() + pos);
    const std::size_t length = header.fixed_size + header.trailing_size;
    EXPECT_TRUE(EncodeRecord(std::span(stream).subspan(pos, length), *batch->add_records()));
    pos += length;
  }
  return packet;
}

// The size of the last clipboard chunk that makes `size_of` (a function of the
// stream) exactly `target`.
template <typename SizeOf>
std::size_t SolveLastChunk(std::size_t full_chunks, std::size_t target, SizeOf size_of) {
  // Starts from an empty last chunk and corrects it by the remaining difference. Each added data
  // byte adds one serialized byte except where a length prefix gains a byte, so a step usually
  // lands exactly. A step shrinks the chunk when the size overshoots. After eight tries without a
  // hit the test fails.
  std::size_t last = 0;
  for (int i = 0; i < 8; ++i) {
    const std::size_t size = size_of(ClipboardStream(full_chunks, last));
    if (size == target) return last;
    last = last + target - size;
  }
  // Non-fatal: the caller gets the last try, and its own size assertions then fail.
  ADD_FAILURE() << "no stream of the wanted size";
  return last;
}

// A parse failure is reported, but the test goes on with whatever the message holds, so later
// field checks fail instead of crashing.
pb::Packet ParseOrFail(const ByteVector& bytes) {
  pb::Packet packet;
  EXPECT_TRUE(packet.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return packet;
}

// Copies the message's serialized bytes into a ByteVector, the reference form the framing output
// is compared against.
ByteVector Serialized(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

// Builds a version-1 fragment packet from exactly the given fields with no checks, so tests can
// craft fragments with wrong ids, totals, offsets or data.
ByteVector FragmentPacket(std::uint64_t id, std::uint32_t total, std::uint32_t offset,
                          const ByteVector& data) {
  pb::Packet packet;
  packet.set_version(1);
  auto* f = packet.mutable_fragment();
  f->set_message_id(id);
  f->set_total_size(total);
  f->set_offset(offset);
  f->set_data(std::string(data.begin(), data.end()));
  return Serialized(packet);
}

// Cuts a serialized batch into fragment packets of at most 32768 data bytes.
Packets Fragments(const ByteVector& batch, std::uint64_t id) {
  Packets packets;
  // Cuts at every multiple of kFragmentDataBytes and gives each piece the whole batch size as its
  // total. For the fixture's 100000-byte batch this gives offsets 0, 32768, 65536 and 98304, and
  // the last piece holds 100000 - 98304 = 1696 bytes. An empty batch gives no packets.
  for (std::size_t offset = 0; offset < batch.size(); offset += kFragmentDataBytes) {
    const std::size_t end = std::min(batch.size(), offset + kFragmentDataBytes);
    packets.push_back(FragmentPacket(id, static_cast<std::uint32_t>(batch.size()),
                                     static_cast<std::uint32_t>(offset),
                                     ByteVector(batch.begin() + offset, batch.begin() + end)));
  }
  return packets;
}

// A fragment packet whose serialized size is exactly `size` bytes.
pb::Packet FragmentPacketOfSize(std::size_t size) {
  pb::Packet packet;
  packet.set_version(1);
  packet.mutable_fragment()->set_message_id(1);
  // The id and total are fixed so that only the data length moves the size. The loop corrects the
  // data length by the remaining difference, up to four passes, and stops once the size matches.
  packet.mutable_fragment()->set_total_size(70000);
  std::size_t data = size;
  for (int i = 0; i < 4 && packet.ByteSizeLong() != size; ++i) {
    data = data + size - packet.ByteSizeLong();
    packet.mutable_fragment()->set_data(std::string(data, 'x'));
  }
  EXPECT_EQ(packet.ByteSizeLong(), size);
  return packet;
}

TEST(PacketFramingTest, RecordCountLimitIsOneBatch) {
  Packets packets;
  // 256 records are the most one batch may hold: they go out as one packet and decode back to the
  // same stream.
  ASSERT_TRUE(EncodePacket(KeyboardStream(256), packets));
  ASSERT_EQ(packets.size(), 1u);
  PacketDecoder decoder;
  ByteVector records;
  EXPECT_EQ(decoder.Decode(packets[0], records, true), 1);
  EXPECT_EQ(records, KeyboardStream(256));

  // The list is prefilled with three packets, so the check below shows that a refused 257-record
  // stream clears it rather than leaving old packets behind.
  packets.assign(3, ByteVector{1});
  EXPECT_FALSE(EncodePacket(KeyboardStream(257), packets));
  EXPECT_TRUE(packets.empty());
}

TEST(PacketFramingTest, PacketOfExactly65536BytesIsNotFragmented) {
  // Finds a last chunk that makes the whole serialized Packet exactly kMaxPacketBytes long; a
  // packet of that size still goes out whole.
  const std::size_t last = SolveLastChunk(
      1, kMaxPacketBytes, [](const ByteVector& s) { return PacketOf(s).ByteSizeLong(); });
  const ByteVector fits = ClipboardStream(1, last);
  Packets packets;
  ASSERT_TRUE(EncodePacket(fits, packets));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), kMaxPacketBytes);
  PacketDecoder decoder;
  ByteVector records;
  ASSERT_EQ(decoder.Decode(packets[0], records, true), 1);
  EXPECT_EQ(records, fits);

  // One more data byte puts the packet over the limit, so the stream goes out as two fragments.
  // The decoder answers 0 while the first is pending and 1 when the second completes the stream.
  const ByteVector one_more = ClipboardStream(1, last + 1);
  ASSERT_TRUE(EncodePacket(one_more, packets));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(ParseOrFail(packets[0]).has_fragment());
  EXPECT_EQ(decoder.Decode(packets[0], records, true), 0);
  EXPECT_EQ(decoder.Decode(packets[1], records, true), 1);
  EXPECT_EQ(records, one_more);
}

class FragmentedBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Solves for a record batch, not the whole packet, of exactly 100000 serialized bytes with
    // three full chunks. The fragment offsets and sizes are then known in advance, and the
    // encoding must give four packets.
    const std::size_t last = SolveLastChunk(
        3, 100000, [](const ByteVector& s) { return PacketOf(s).record_batch().ByteSizeLong(); });
    stream_ = ClipboardStream(3, last);
    ASSERT_TRUE(EncodePacket(stream_, packets_));
    ASSERT_EQ(packets_.size(), 4u);
  }

  // The record stream every fixture test encodes or expects back.
  ByteVector stream_;
  // stream_ encoded once by the one-shot EncodePacket; the reference pieces for the tests.
  Packets packets_;
};

TEST_F(FragmentedBatchTest, SplitsAtFixedOffsetsUnderOneMessageId) {
  const std::uint32_t offsets[] = {0, 32768, 65536, 98304};
  const std::size_t sizes[] = {32768, 32768, 32768, 1696};
  // Every piece must carry the first piece's id. The decoder refuses fragment id 0, so the id must
  // not be zero.
  const std::uint64_t id = ParseOrFail(packets_[0]).fragment().message_id();
  EXPECT_NE(id, 0u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const pb::Packet packet = ParseOrFail(packets_[i]);
    EXPECT_EQ(packet.version(), 1u);
    ASSERT_TRUE(packet.has_fragment());
    EXPECT_EQ(packet.fragment().message_id(), id);
    EXPECT_EQ(packet.fragment().total_size(), 100000u);
    EXPECT_EQ(packet.fragment().offset(), offsets[i]);
    EXPECT_EQ(packet.fragment().data().size(), sizes[i]);
    // Each fragment packet, framing included, must stay within kMaxPacketBytes.
    EXPECT_LE(packets_[i].size(), kMaxPacketBytes);
  }
  // The next fragmented batch takes the next id; whole batches take none.
  Packets small;
  // A whole batch is encoded between the two fragmented ones. The second fragmented encode must
  // still get id + 1, so a whole batch does not take an id.
  ASSERT_TRUE(EncodePacket(KeyboardStream(3), small));
  Packets again;
  ASSERT_TRUE(EncodePacket(stream_, again));
  EXPECT_EQ(ParseOrFail(again[0]).fragment().message_id(), id + 1);
}

// Fragments are written straight into their packets, byte for byte as the serializer lays
// out the batch and the fragment packets, wherever the pieces end: a last piece shorter than
// the serializer's working margin, one of exactly a whole piece, fields cut across pieces.
TEST(PacketFramingTest, FragmentsHoldTheSerializersBytes) {
  struct Case {
    std::size_t last_piece;   // data bytes of the third and last fragment
    std::size_t full_chunks;  // whole clipboard chunks before the one that sets the size
  };
  // Last pieces of 1, 15, 16 and 17 bytes sit around the margin named above. 1696 matches the
  // fixture's last piece, and 32768 is an exactly full piece.
  for (const Case c :
       {Case{1, 1}, Case{15, 1}, Case{16, 1}, Case{17, 1}, Case{1696, 2}, Case{32768, 2}}) {
    SCOPED_TRACE(c.last_piece);
    // The target batch size is two full pieces plus last_piece, e.g. 65536 + 1696 = 67232 bytes,
    // so the batch always splits into exactly three fragments.
    const std::size_t last = SolveLastChunk(
        c.full_chunks, 2 * kFragmentDataBytes + c.last_piece,
        [](const ByteVector& s) { return PacketOf(s).record_batch().ByteSizeLong(); });
    const ByteVector stream = ClipboardStream(c.full_chunks, last);
    Packets packets;
    ASSERT_TRUE(EncodePacket(stream, packets));
    ASSERT_EQ(packets.size(), 3u);
    const std::uint64_t id = ParseOrFail(packets[0]).fragment().message_id();
    // The reference is the serializer's own bytes for the batch, cut by Fragments with the id the
    // encoder chose. Any byte the encoder writes differently fails the vector comparison.
    const ByteVector batch = Serialized(PacketOf(stream).record_batch());
    EXPECT_EQ(packets, Fragments(batch, id));
    // A fresh PacketEncoder takes the next id after the one-shot call, so the id counter is shared
    // between encoder objects and EncodePacket.
    PacketEncoder encoder;
    ASSERT_TRUE(encoder.Encode(stream, packets));
    EXPECT_EQ(packets, Fragments(batch, id + 1));
  }
}

// An encoder refills the packet vectors it is given, so a caller that keeps them encodes
// again without new buffers; the packets are those of the one-shot function but for the
// message id, and what it keeps is one arena block whatever the batch.
TEST_F(FragmentedBatchTest, EncoderReusesItsBuffersWithinOneBatch) {
  PacketEncoder encoder;
  Packets out;
  ASSERT_TRUE(encoder.Encode(stream_, out));
  ASSERT_EQ(out.size(), packets_.size());
  std::vector<const std::uint8_t*> buffers;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    // The encoder's id differs from the reference's, so it is copied over before everything else
    // is compared byte for byte.
    pb::Packet mine = ParseOrFail(out[i]);
    pb::Packet reference = ParseOrFail(packets_[i]);
    mine.mutable_fragment()->set_message_id(reference.fragment().message_id());
    EXPECT_EQ(mine.SerializeAsString(), reference.SerializeAsString());
    // Records each packet's buffer address, to check that the second encode writes into the same
    // storage.
    buffers.push_back(out[i].data());
  }
  const std::size_t retained = encoder.RetainedBytes();
  // The encoder keeps at most 64 KiB between calls.
  EXPECT_LE(retained, 64u * 1024);

  // The same stream again must give the same number of packets, each in its old buffer, with the
  // kept memory unchanged.
  ASSERT_TRUE(encoder.Encode(stream_, out));
  ASSERT_EQ(out.size(), buffers.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].data(), buffers[i]) << i;
  EXPECT_EQ(encoder.RetainedBytes(), retained);
  PacketDecoder decoder;
  ByteVector records;
  // Every piece but the last leaves the batch pending (0); the last yields the stream (1).
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    EXPECT_EQ(decoder.Decode(out[i], records, true), 0);
  ASSERT_EQ(decoder.Decode(out.back(), records, true), 1);
  EXPECT_EQ(records, stream_);

  // A whole batch reuses the first vector; a refused stream empties the list.
  const ByteVector keys = KeyboardStream(3);
  // A whole batch is one packet and is written into the first vector kept from before.
  ASSERT_TRUE(encoder.Encode(keys, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), buffers[0]);
  ASSERT_EQ(decoder.Decode(out[0], records, true), 1);
  EXPECT_EQ(records, keys);
  EXPECT_FALSE(encoder.Encode(KeyboardStream(257), out));
  EXPECT_TRUE(out.empty());

  // The largest stream the codec takes: the kept memory is still one arena block.
  const ByteVector largest = ClipboardStream(kMaxBatchBytes / (kMaxClipboardDataBytes + 64) - 1, 1);
  ASSERT_LE(largest.size(), kMaxBatchBytes);
  ASSERT_TRUE(encoder.Encode(largest, out));
  EXPECT_EQ(encoder.RetainedBytes(), retained);
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    EXPECT_EQ(decoder.Decode(out[i], records, true), 0);
  ASSERT_EQ(decoder.Decode(out.back(), records, true), 1);
  EXPECT_EQ(records, largest);
}

TEST_F(FragmentedBatchTest, MessageIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kBatchesPerThread = 8;
  // Each thread writes only its own row of ids, so the rows need no locking.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBatchesPerThread; ++i) {
        Packets packets;
        // A failed encode or parse leaves a row short, which the size check after the join
        // reports.
        if (!EncodePacket(stream_, packets)) return;
        pb::Packet first;
        if (first.ParseFromArray(packets[0].data(), static_cast<int>(packets[0].size()))) {
          ids[t].push_back(first.fragment().message_id());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> unique;
  for (const auto& list : ids) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kBatchesPerThread));
    unique.insert(list.begin(), list.end());
  }
  // All 32 ids must differ across the four threads, and none may be zero.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kBatchesPerThread));
  EXPECT_EQ(unique.count(0), 0u);
}

// One decoder and one output kept across batches, as the transport keeps them: each batch,
// fragmented or whole, larger or smaller than the one before, comes out whole and alone, in
// the room the output already had.
TEST_F(FragmentedBatchTest, ConsecutiveBatchesReuseTheOutputsRoom) {
  const ByteVector smaller = ClipboardStream(2, 100);
  const ByteVector keys = KeyboardStream(5);
  PacketDecoder decoder;
  ByteVector records;
  // Large fragmented, smaller fragmented, whole, then large again: sizes go down and back up
  // across one decoder and one output.
  const ByteVector* streams[] = {&stream_, &smaller, &keys, &stream_};
  for (const ByteVector* stream : streams) {
    Packets packets;
    ASSERT_TRUE(EncodePacket(*stream, packets));
    // The buffer address is kept only when the output's capacity already fits this stream; the
    // stream must then come out in that same buffer. The first stream_ starts from an empty
    // output, so only later rounds check this.
    const std::uint8_t* room = records.capacity() >= stream->size() ? records.data() : nullptr;
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
      ASSERT_EQ(decoder.Decode(packets[i], records, true), 0);
    }
    ASSERT_EQ(decoder.Decode(packets.back(), records, true), 1);
    EXPECT_EQ(records, *stream);
    if (room != nullptr) EXPECT_EQ(records.data(), room);
  }
}

TEST_F(FragmentedBatchTest, ReassemblesOnlyInOrder) {
  struct Case {
    const char* name;
    std::vector<int> order;
    std::vector<int> results;
  };
  // results lists the Decode return per step: 0 pending, 1 complete, -1 refused. A piece out of
  // order or repeated drops the batch and every later piece of it is refused, while a new first
  // piece starts over.
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, {0, 0, 0, 1}},
      {"third before second", {0, 2, 1, 3}, {0, -1, -1, -1}},
      {"first piece missing", {1, 2, 3}, {-1, -1, -1}},
      {"repeated piece drops the batch", {0, 1, 1, 2, 3}, {0, 0, -1, -1, -1}},
      {"restart after a drop", {0, 2, 0, 1, 2, 3}, {0, -1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketDecoder decoder;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      // Prefilled with one byte, so the check below shows that every call not returning 1, a
      // pending one included, empties the output.
      ByteVector records = {0xEE};
      const int result = decoder.Decode(packets_[c.order[i]], records, true);
      EXPECT_EQ(result, c.results[i]) << "step " << i;
      EXPECT_EQ(records.empty(), result != 1);
      if (result == 1) EXPECT_EQ(records, stream_);
      // pending() must be true exactly after a call that returned 0.
      EXPECT_EQ(decoder.pending(), result == 0);
    }
  }
}

TEST_F(FragmentedBatchTest, UnexpectedMessagesDropThePendingBatch) {
  Packets whole;
  ASSERT_TRUE(EncodePacket(KeyboardStream(2), whole));
  const pb::Fragment first = ParseOrFail(packets_[0]).fragment();
  const std::string second = ParseOrFail(packets_[1]).fragment().data();
  const ByteVector second_data(second.begin(), second.end());
  // Each message arrives while the fixture's first piece is pending. They are a whole batch, a
  // piece with another id, the same id with total 100001, an offset one past the expected 32768,
  // and an empty message.
  const struct {
    const char* name;
    ByteVector message;
  } cases[] = {
      {"a whole batch", whole[0]},
      {"another batch's piece",
       FragmentPacket(first.message_id() + 1000, 100000, 32768, second_data)},
      {"another total size", FragmentPacket(first.message_id(), 100001, 32768, second_data)},
      {"a gap", FragmentPacket(first.message_id(), 100000, 32769, second_data)},
      {"an empty message", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketDecoder decoder;
    ByteVector records;
    ASSERT_EQ(decoder.Decode(packets_[0], records, true), 0);
    EXPECT_EQ(decoder.Decode(c.message, records, true), -1);
    EXPECT_FALSE(decoder.pending());
    // The rest of the dropped batch is refused, and a whole batch decodes again.
    EXPECT_EQ(decoder.Decode(packets_[1], records, true), -1);
    EXPECT_EQ(decoder.Decode(whole[0], records, true), 1);
  }
}

TEST(PacketFramingTest, DecoderRefusesInvalidMessages) {
  Packets valid;
  ASSERT_TRUE(EncodePacket(KeyboardStream(1), valid));
  // The serialized batch of one keyboard record, cut into fragments for the case where fragments
  // are not allowed.
  const ByteVector batch_bytes = Serialized(ParseOrFail(valid[0]).record_batch());

  auto with_version = [&](std::uint32_t version) {
    pb::Packet p = ParseOrFail(valid[0]);
    p.set_version(version);
    return Serialized(p);
  };
  // One byte past kMaxPacketBytes.
  const pb::Packet oversized = FragmentPacketOfSize(65537);
  ByteVector too_long = Serialized(oversized);
  ASSERT_EQ(too_long.size(), 65537u);

  pb::Packet hello;
  hello.set_version(1);
  hello.mutable_session_hello()->set_client_name("client");
  pb::Packet ack;
  ack.set_version(1);
  ack.mutable_session_hello_ack();

  pb::Packet bad_record = ParseOrFail(valid[0]);
  // A pressed value of 256, which the record conversion refuses, inside an otherwise valid batch.
  bad_record.mutable_record_batch()->mutable_records(0)->mutable_keyboard()->set_pressed(256);
  pb::Packet too_many = PacketOf(KeyboardStream(1));
  // One original record plus 256 copies gives 257 records.
  for (int i = 0; i < 256; ++i)
    *too_many.mutable_record_batch()->add_records() = too_many.record_batch().records(0);

  const struct {
    const char* name;
    ByteVector message;
    // Only the case testing the refusal of fragments passes false.
    bool allow_fragments = true;
  } cases[] = {
      {"version 2", with_version(2)},
      {"version 0", with_version(0)},
      {"empty message", {}},
      {"65537 bytes", too_long},
      {"record_batch of length 0", {0x08, 0x01, 0x12, 0x00}},
      {"no body", {0x08, 0x01}},
      {"session hello", Serialized(hello)},
      {"session hello answer", Serialized(ack)},
      {"group at top level", {0x08, 0x01, 0x1B, 0x1C}},
      {"group inside the batch", {0x08, 0x01, 0x12, 0x02, 0x0B, 0x0C}},
      {"truncated varint", {0x08, 0x81}},
      {"length beyond the message", {0x08, 0x01, 0x12, 0x7F, 0x0A, 0x00}},
      {"field number 0", {0x08, 0x01, 0x02, 0x00}},
      {"invalid record value", Serialized(bad_record)},
      {"257 records in one packet", Serialized(too_many)},
      {"fragment while fragments are not allowed", Fragments(batch_bytes, 5)[0], false},
      {"fragment id 0", FragmentPacket(0, 4, 0, {1, 2, 3, 4})},
      {"fragment total 0", FragmentPacket(1, 0, 0, {1})},
      {"fragment total above 4 MiB", FragmentPacket(1, 4194305, 0, {1})},
      {"fragment without data", FragmentPacket(1, 4, 0, {})},
      {"fragment offset beyond total", FragmentPacket(1, 4, 5, {1})},
      {"fragment data beyond total", FragmentPacket(1, 4, 0, {1, 2, 3, 4, 5})},
      {"first fragment at offset 32768", FragmentPacket(1, 65536, 32768, Filled(100))},
      {"complete batch that is not a batch", FragmentPacket(1, 3, 0, {0xFF, 0xFF, 0xFF})},
  };
  // Each case runs on a fresh decoder with a prefilled output. A refusal must return -1, empty the
  // output and leave nothing pending.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketDecoder decoder;
    ByteVector records = {1, 2};
    EXPECT_EQ(decoder.Decode(c.message, records, c.allow_fragments), -1);
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(decoder.pending());
  }
}

TEST(PacketFramingTest, FragmentedBatchesAreCheckedLikeWholeOnes) {
  // A batch that arrives complete in its first piece decodes at once.
  Packets whole;
  ASSERT_TRUE(EncodePacket(KeyboardStream(3), whole));
  const ByteVector small = Serialized(ParseOrFail(whole[0]).record_batch());
  PacketDecoder decoder;
  ByteVector records;
  // A batch small enough to fit in its first fragment is complete at once and decodes there, with
  // no pending state.
  EXPECT_EQ(decoder.Decode(Fragments(small, 9)[0], records, true), 1);
  EXPECT_EQ(records, KeyboardStream(3));

  // 257 records reassembled: refused after the last piece.
  pb::RecordBatch too_many = PacketOf(ClipboardStream(0, 300)).record_batch();
  for (int i = 0; i < 256; ++i) *too_many.add_records() = too_many.records(0);
  const Packets pieces = Fragments(Serialized(too_many), 10);
  ASSERT_GE(pieces.size(), 2u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(decoder.Decode(pieces[i], records, true), 0);
  }
  // The record count is only checked once the batch is whole. So the pieces before the last are
  // accepted, and the refusal comes with the last piece, which also drops the pending batch.
  EXPECT_EQ(decoder.Decode(pieces.back(), records, true), -1);
  EXPECT_FALSE(decoder.pending());
}

TEST(PacketFramingTest, EncodeRefusesBrokenStreams) {
  const ByteVector key = KeyboardStream(1);
  // Copies the valid keyboard record and writes one value at a byte offset. The cases use offsets
  // 0, 4, 8, 10 and 12 for the magic, version, fixed size, flags and trailing size.
  auto edited = [&](std::size_t offset, auto value) {
    ByteVector bytes = key;
    WriteAt(bytes, offset, value);
    return bytes;
  };
  ByteVector text = key;
  // Offset 6 holds the type; the text record keeps the keyboard's other bytes.
  WriteAt<std::uint16_t>(text, 6, MESSAGE_TYPE_TEXT);
  const struct {
    const char* name;
    ByteVector stream;
  } cases[] = {
      {"empty stream", {}},
      {"more than 4 MiB", ByteVector(kMaxBatchBytes + 1)},
      {"bad magic", edited(0, std::uint32_t{0x52544E57})},
      {"version 2", edited(4, std::uint16_t{2})},
      {"fixed size 23", edited(8, std::uint16_t{23})},
      {"flags 0x10", edited(10, std::uint16_t{0x12})},
      {"trailing size near 2^32", edited(12, std::uint32_t{0xFFFFFFF0u})},
      {"trailing size past the end", edited(12, std::uint32_t{1})},
      {"a partial header after a record", Concat({key, ByteVector(23, 0)})},
      {"a text record in the middle", Concat({key, text, key})},
      {"a record the conversion refuses", Concat({key, edited(8, std::uint16_t{40})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled, so the check shows that a refusal clears the list.
    Packets packets = {ByteVector{7}};
    EXPECT_FALSE(EncodePacket(c.stream, packets));
    EXPECT_TRUE(packets.empty());
  }
}

TEST(PacketFramingTest, SerializeAndParseHonourTheMessageLimits) {
  ByteVector out = {3};
  pb::Packet empty;
  // An empty Packet is refused, and out keeps its old contents.
  EXPECT_FALSE(SerializePacket(empty, out));
  EXPECT_EQ(out, ByteVector{3});

  pb::Packet packet = FragmentPacketOfSize(65536);
  // Exactly 65536 bytes serialize and parse back.
  ASSERT_TRUE(SerializePacket(packet, out));
  EXPECT_EQ(out.size(), 65536u);
  pb::Packet parsed;
  EXPECT_TRUE(ParseWirePacket(out, parsed));
  EXPECT_EQ(parsed.fragment().data(), packet.fragment().data());

  packet.mutable_fragment()->mutable_data()->push_back('y');
  // One byte more is refused; out still holds the previous 65536 bytes.
  EXPECT_FALSE(SerializePacket(packet, out));
  EXPECT_EQ(out.size(), 65536u);

  pb::Packet untouched;
  untouched.set_version(9);
  // A refused parse leaves the target message as it was, version 9 included.
  EXPECT_FALSE(ParseWirePacket(ByteVector{0x08, 0x02}, untouched));
  EXPECT_EQ(untouched.version(), 9u);
}

TEST(PacketFramingTest, PrescanBoundsTheBatch) {
  const ByteVector record = {0x0A, 0x00};  // one empty Record
  // 256 copies of the empty record, the most a batch may hold.
  ByteVector batch_256;
  for (int i = 0; i < 256; ++i) batch_256.insert(batch_256.end(), record.begin(), record.end());
  const struct {
    const char* name;
    ByteVector batch;
    bool ok;
  } cases[] = {
      {"one record", record, true},
      {"256 records", batch_256, true},
      {"257 records", Concat({batch_256, record}), false},
      {"empty", {}, false},
      {"only an unknown field", {0x10, 0x01}, false},
      {"a group", {0x0A, 0x00, 0x13, 0x14}, false},
      {"record longer than the batch", {0x0A, 0x05, 0x00}, false},
      {"unknown fields beside records",
       {0x0A, 0x00, 0x15, 1, 2, 3, 4, 0x19, 1, 2, 3, 4, 5, 6, 7, 8},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the count and the framing are checked here. Empty records pass and unknown fields
    // beside records are skipped, while a group, an overlong record or a batch without any record
    // is refused.
    EXPECT_EQ(PrescanRecordBatch(c.batch), c.ok);
  }
  // Input over kMaxBatchBytes is refused whatever its bytes.
  EXPECT_FALSE(PrescanRecordBatch(ByteVector(kMaxBatchBytes + 1)));
}

TEST(PacketFramingTest, DecodeRecordBatchReplacesTheStreamOnlyOnSuccess) {
  pb::RecordBatch batch = PacketOf(KeyboardStream(2)).record_batch();
  ByteVector stream = {1, 2, 3};
  // On success the old stream contents are replaced, not appended to.
  ASSERT_TRUE(DecodeRecordBatch(batch, stream));
  EXPECT_EQ(stream, KeyboardStream(2));

  // Only the second record is made invalid, so the first alone would convert. The stream still
  // stays as it was, so the call writes all or nothing.
  batch.mutable_records(1)->set_flags(16);
  stream = {1, 2, 3};
  EXPECT_FALSE(DecodeRecordBatch(batch, stream));
  EXPECT_EQ(stream, (ByteVector{1, 2, 3}));
  // An empty batch is refused too.
  EXPECT_FALSE(DecodeRecordBatch(pb::RecordBatch{}, stream));
  EXPECT_EQ(stream, (ByteVector{1, 2, 3}));
}

}  // namespace
}  // namespace zorvan::protocol
