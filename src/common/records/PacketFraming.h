#pragma once
// Packets of the protocol data channels: record streams in, serialized
// zorvanesse.protocol.v1.Packet messages out, and back. Batches that do not fit one
// data-channel message travel as fragments and are reassembled in order.
//
// Every function here never throws and never logs; outputs are written only on
// success (the decoder's output is emptied first and filled only with a complete
// batch).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvanesse::protocol::v1 {
class Packet;
class RecordBatch;
}  // namespace zorvanesse::protocol::v1

namespace zorvan::protocol {

inline constexpr std::uint32_t kPacketVersion = 1;
inline constexpr std::size_t kMaxPacketBytes = 65536;     // one data-channel message
inline constexpr std::size_t kMaxBatchRecords = 256;      // records in one RecordBatch
inline constexpr std::size_t kMaxBatchBytes = 4194304;    // serialized batch, record stream
inline constexpr std::size_t kFragmentDataBytes = 32768;  // data per fragment

// Converts a record stream (1 to kMaxBatchBytes bytes of back-to-back records, at
// most 256 of them) into packets: one packet holding the whole batch when it fits
// kMaxPacketBytes, else the batch's fragments in order under a fresh message id.
// On failure `packets` is empty.
bool EncodePacket(std::span<const std::uint8_t> records,
                  std::vector<std::vector<std::uint8_t>>& packets) noexcept;

// The same conversion, keeping its working memory between calls: the arena's first block
// stays with the encoder, and the byte vectors already in `packets` are refilled rather
// than freed, so that a caller who keeps both encodes without fresh pages from the
// allocator. What it keeps is one arena block. Not thread-safe: one encoder per sending
// channel.
class PacketEncoder {
 public:
  // Behaves as EncodePacket.
  bool Encode(std::span<const std::uint8_t> records,
              std::vector<std::vector<std::uint8_t>>& packets) noexcept;

  // Bytes of working memory kept between calls (outputs not included).
  std::size_t RetainedBytes() const noexcept { return arena_block_.capacity(); }

 private:
  std::vector<char> arena_block_;
};

// Checks the size and the wire structure of one received message, then parses it
// (version must be 1). The checks bound what the parser may allocate.
bool ParseWirePacket(std::span<const std::uint8_t> message,
                     zorvanesse::protocol::v1::Packet& out) noexcept;

// Wire-level check of a serialized RecordBatch before it is parsed: 1 to
// kMaxBatchBytes bytes, 1 to 256 records of at most kMaxBatchBytes each, no groups,
// and a clean end.
bool PrescanRecordBatch(std::span<const std::uint8_t> batch) noexcept;

// Converts a batch of 1 to 256 records into a record stream that replaces `stream`.
// On failure `stream` is left as it was.
bool DecodeRecordBatch(const zorvanesse::protocol::v1::RecordBatch& batch,
                       std::vector<std::uint8_t>& stream) noexcept;

// Serializes a packet of 1 to kMaxPacketBytes bytes into `out`.
bool SerializePacket(const zorvanesse::protocol::v1::Packet& packet,
                     std::vector<std::uint8_t>& out) noexcept;

// Reassembles and decodes the packets of one receiving channel. Not thread-safe:
// one decoder belongs to one channel and is used by one thread at a time. The
// reassembly buffer keeps its room from one fragmented batch to the next (at most
// kMaxBatchBytes; an invalid message frees it), and a batch is decoded into the room
// `records` already has, so that a caller who keeps `records` receives large batches
// without fresh pages from the allocator.
class PacketDecoder {
 public:
  static constexpr int kRecordsReady = 1;
  static constexpr int kIncomplete = 0;
  static constexpr int kInvalid = -1;

  // Decodes one received message. Returns 1 when `records` holds the record stream
  // of a complete batch, 0 when a fragment was accepted and more are needed, and -1
  // when the message is invalid (which also drops any batch being reassembled).
  // `records` is empty unless the result is 1.
  int Decode(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& records,
             bool allowFragments) noexcept;

  // True while a fragmented batch is being reassembled.
  bool pending() const noexcept { return message_id_ != 0; }

 private:
  int DecodeFragment(std::uint64_t message_id, std::uint32_t total_size, std::uint32_t offset,
                     std::span<const std::uint8_t> data, std::vector<std::uint8_t>& records);
  void Reset() noexcept;

  std::uint64_t message_id_ = 0;
  std::uint32_t total_size_ = 0;
  std::vector<std::uint8_t> buffer_;
  // First block of the arena that holds each parsed packet, kept for the life of the
  // decoder so that a typical packet parses without touching the heap.
  std::vector<char> arena_block_;
};

}  // namespace zorvan::protocol
