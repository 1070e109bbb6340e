#include "common/records/PacketFraming.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "common/records/ProtobufLog.h"
#include "common/records/RecordConversion.h"
#include "common/records/RecordLayouts.h"
#include "common/records/WireStrings.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;
using Bytes = std::span<const std::uint8_t>;

// A 256-record packet of input and control records parses within this block.
constexpr std::size_t kArenaBlockBytes = 64 * 1024;

// Ids of fragmented batches: process-wide, from 1, never reused.
std::atomic<std::uint64_t> g_next_message_id{1};

// Whatever the codec makes protobuf say goes to our log, not to bare stderr. Installed
// while static objects are built, before any other thread can log; this reference also
// links the routing into every program that uses the codec.
const bool kProtobufLogRouted = (RouteProtobufLogging(), true);

// ---- Wire-level scan -------------------------------------------------------------

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Reads fields of a protobuf message without interpreting them. Every read is
// bounded by the end of the input; no read ever allocates.
class WireScanner {
 public:
  explicit WireScanner(Bytes bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool AtEnd() const { return p_ == end_; }

  // Reads the next tag. Fails on a malformed tag, field number 0, or a wire type the
  // format does not define.
  bool ReadTag(std::uint32_t& field, std::uint32_t& wire_type) {
    std::uint64_t tag = 0;
    if (!ReadVarint(tag) || tag > 0xFFFFFFFFu) return false;
    field = static_cast<std::uint32_t>(tag >> 3);
    wire_type = static_cast<std::uint32_t>(tag & 7);
    return field != 0 && wire_type <= kFixed32;
  }

  // Skips the value of a non-group field; for a length-delimited one, returns its
  // content in `content`.
  bool SkipValue(std::uint32_t wire_type, Bytes& content) {
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored = 0;
        return ReadVarint(ignored);
      }
      case kFixed64:
        return Skip(8);
      case kFixed32:
        return Skip(4);
      case kLengthDelimited: {
        std::uint64_t length = 0;
        if (!ReadVarint(length) || length > static_cast<std::uint64_t>(end_ - p_)) return false;
        content = {p_, static_cast<std::size_t>(length)};
        p_ += length;
        return true;
      }
      default:
        return false;  // groups are refused by every scan
    }
  }

 private:
  bool ReadVarint(std::uint64_t& value) {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        value = result;
        return true;
      }
    }
    return false;  // more than ten bytes
  }

  bool Skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Walks every field of a message up to a clean end. `check(content)` sees the content
// of every length-delimited field numbered `field` and may refuse it.
template <typename Check>
bool ScanFields(Bytes message, std::uint32_t field, Check check) {
  WireScanner scanner(message);
  while (!scanner.AtEnd()) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    Bytes content;
    if (!scanner.ReadTag(number, wire_type) || !scanner.SkipValue(wire_type, content)) {
      return false;
    }
    if (number == field && wire_type == kLengthDelimited && !check(content)) return false;
  }
  return true;
}

// The inner scan of a serialized RecordBatch (its size is checked by the caller).
bool ScanRecordBatch(Bytes batch) {
  constexpr std::uint32_t kRecordsField = 1;
  std::size_t records = 0;
  return ScanFields(batch, kRecordsField,
                    [&records](Bytes record) {
                      return record.size() <= kMaxBatchBytes && ++records <= kMaxBatchRecords;
                    }) &&
         records >= 1;
}

// The string fields of a Packet: the four of its session hello (body 4) and the message
// of its acknowledgement (body 5).
constexpr StringField kHelloFields[] = {{1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}};
constexpr StringFields kHelloStrings{kHelloFields};
constexpr StringField kHelloAckFields[] = {{2, nullptr}};
constexpr StringFields kHelloAckStrings{kHelloAckFields};
constexpr StringField kPacketFields[] = {{4, &kHelloStrings}, {5, &kHelloAckStrings}};
constexpr StringFields kPacketStrings{kPacketFields};

// The top-level scan of a Packet: every record_batch field is scanned as a batch, and the
// handshake's strings must be UTF-8 (else the parser would refuse them with a log line).
bool ScanPacket(Bytes message) {
  constexpr std::uint32_t kRecordBatchField = 2;
  return ScanFields(message, kRecordBatchField, PrescanRecordBatch) &&
         StringsOnWireAreUtf8(message, kPacketStrings);
}

// Size, wire scan, parse and version of one received message, into a fresh
// `packet` that the caller discards on failure.
bool ParseCheckedPacket(Bytes message, pb::Packet& packet) {
  if (message.empty() || message.size() > kMaxPacketBytes || !ScanPacket(message)) return false;
  // The message is at most kMaxPacketBytes long, which bounds the parse.
  return packet.ParseFromArray(message.data(), static_cast<int>(message.size())) &&
         packet.version() == kPacketVersion;
}

// Serializes a packet whose sizes ByteSizeLong has just cached (`size` is its result).
bool SerializeSizedPacket(const pb::Packet& packet, std::size_t size,
                          std::vector<std::uint8_t>& out) {
  if (size == 0 || size > kMaxPacketBytes) return false;
  out.resize(size);  // strong guarantee: unchanged if it throws
  packet.SerializeWithCachedSizesToArray(out.data());
  return true;
}

// ---- Fragments ---------------------------------------------------------------------

// Longest head of a fragment packet: everything before its data, which is its last field.
// Version (2 bytes), the fragment's tag and length (1 + 3), message id (1 + 10), total
// size and offset (1 + 5 each), the data's tag and length (1 + 3).
constexpr std::size_t kMaxFragmentHeadBytes = 32;

std::uint8_t* WriteTag(std::uint32_t field, WireType wire_type, std::uint8_t* p) {
  return google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(field << 3 | wire_type, p);
}

// Writes the bytes of the Packet {version 1, fragment {message_id, total_size, offset,
// data}} that come before the data's `length` bytes, as the serializer lays them out
// (fields in number order, a zero offset left out); returns their count.
std::size_t WriteFragmentHead(std::uint64_t message_id, std::size_t total_size, std::size_t offset,
                              std::size_t length, std::uint8_t* head) {
  using google::protobuf::io::CodedOutputStream;
  const auto total = static_cast<std::uint32_t>(total_size);
  const auto at = static_cast<std::uint32_t>(offset);
  const auto data = static_cast<std::uint32_t>(length);
  const std::size_t fragment_size = 1 + CodedOutputStream::VarintSize64(message_id) + 1 +
                                    CodedOutputStream::VarintSize32(total) +
                                    (at != 0 ? 1 + CodedOutputStream::VarintSize32(at) : 0) + 1 +
                                    CodedOutputStream::VarintSize32(data) + length;
  std::uint8_t* p = head;
  p = WriteTag(1, kVarint, p);
  p = CodedOutputStream::WriteVarint32ToArray(kPacketVersion, p);
  p = WriteTag(3, kLengthDelimited, p);
  p = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(fragment_size), p);
  p = WriteTag(1, kVarint, p);
  p = CodedOutputStream::WriteVarint64ToArray(message_id, p);
  p = WriteTag(2, kVarint, p);
  p = CodedOutputStream::WriteVarint32ToArray(total, p);
  if (at != 0) {
    p = WriteTag(3, kVarint, p);
    p = CodedOutputStream::WriteVarint32ToArray(at, p);
  }
  p = WriteTag(4, kLengthDelimited, p);
  p = CodedOutputStream::WriteVarint32ToArray(data, p);
  return static_cast<std::size_t>(p - head);
}

// Hands the serializer the data part of each fragment packet in turn, so that a batch is
// written straight into its packets. The data parts are the packets' last `length` bytes.
// Anything but one forward pass over exactly the batch's bytes fails Complete().
class FragmentDataStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  FragmentDataStream(std::vector<std::vector<std::uint8_t>>& packets, std::size_t batch_size)
      : packets_(packets), batch_size_(batch_size) {}

  bool Next(void** data, int* size) override {
    if (backed_up_ || index_ >= packets_.size()) return false;
    const std::size_t length =
        std::min(kFragmentDataBytes, batch_size_ - index_ * kFragmentDataBytes);
    std::vector<std::uint8_t>& packet = packets_[index_++];
    *data = packet.data() + (packet.size() - length);
    *size = static_cast<int>(length);
    written_ += length;
    return true;
  }
  void BackUp(int count) override {
    backed_up_ = true;
    written_ -= static_cast<std::size_t>(count);
  }
  std::int64_t ByteCount() const override { return static_cast<std::int64_t>(written_); }

  bool Complete() const { return index_ == packets_.size() && written_ == batch_size_; }

 private:
  std::vector<std::vector<std::uint8_t>>& packets_;
  const std::size_t batch_size_;
  std::size_t index_ = 0;
  std::size_t written_ = 0;
  bool backed_up_ = false;
};

// ---- Encoding ----------------------------------------------------------------------

// `arena_block` is working memory that may outlive the call (an empty one is used as it
// is).
bool EncodePacketImpl(Bytes stream, std::vector<std::vector<std::uint8_t>>& packets,
                      std::vector<char>& arena_block) {
  if (stream.empty() || stream.size() > kMaxBatchBytes) return false;
  // The messages are built in an arena: a few blocks instead of several
  // allocations per record.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  options.max_block_size = kArenaBlockBytes;
  if (!arena_block.empty()) {
    options.initial_block = arena_block.data();
    options.initial_block_size = arena_block.size();
  }
  google::protobuf::Arena arena(options);
  pb::Packet& packet = *google::protobuf::Arena::CreateMessage<pb::Packet>(&arena);
  packet.set_version(kPacketVersion);
  pb::RecordBatch* batch = packet.mutable_record_batch();

  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t left = stream.size() - pos;
    RecordHeader header;
    if (static_cast<std::size_t>(batch->records_size()) >= kMaxBatchRecords ||
        !ReadRecordHeader(stream.subspan(pos), header) || header.fixed_size < kRecordHeaderSize ||
        header.flags > kMaxRecordFlags) {
      return false;
    }
    const std::uint64_t length =
        static_cast<std::uint64_t>(header.fixed_size) + header.trailing_size;
    if (length > left) return false;
    if (!EncodeRecord(stream.subspan(pos, static_cast<std::size_t>(length)),
                      *batch->add_records())) {
      return false;
    }
    pos += static_cast<std::size_t>(length);
  }

  const std::size_t packet_size = packet.ByteSizeLong();
  if (packet_size <= kMaxPacketBytes) {
    packets.resize(1);  // a vector already there is refilled in place
    return SerializeSizedPacket(packet, packet_size, packets[0]);
  }

  // Too large for one message: send the serialized batch in pieces. The sizes
  // cached by ByteSizeLong above are still valid.
  const std::size_t batch_size = batch->GetCachedSize();
  if (batch_size == 0 || batch_size > kMaxBatchBytes) return false;
  const std::uint64_t message_id = g_next_message_id.fetch_add(1, std::memory_order_relaxed);
  packets.resize((batch_size + kFragmentDataBytes - 1) / kFragmentDataBytes);
  std::size_t index = 0;
  for (std::size_t offset = 0; offset < batch_size; offset += kFragmentDataBytes) {
    const std::size_t length = std::min(kFragmentDataBytes, batch_size - offset);
    std::uint8_t head[kMaxFragmentHeadBytes];
    const std::size_t head_size = WriteFragmentHead(message_id, batch_size, offset, length, head);
    std::vector<std::uint8_t>& out = packets[index++];
    if (head_size + length > kMaxPacketBytes) return false;
    // Every byte is written: the head here, the data by the serializer below.
    out.resize(head_size + length);
    std::memcpy(out.data(), head, head_size);
  }
  // The batch is serialized straight into the packets' data parts.
  FragmentDataStream data(packets, batch_size);
  {
    google::protobuf::io::CodedOutputStream coded(&data);
    batch->SerializeWithCachedSizes(&coded);
    if (coded.HadError()) return false;
  }
  return data.Complete();
}

}  // namespace

bool SerializePacket(const pb::Packet& packet, std::vector<std::uint8_t>& out) noexcept {
  try {
    return SerializeSizedPacket(packet, packet.ByteSizeLong(), out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool EncodePacket(std::span<const std::uint8_t> records,
                  std::vector<std::vector<std::uint8_t>>& packets) noexcept {
  try {
    std::vector<char> arena_block;
    if (EncodePacketImpl(records, packets, arena_block)) return true;
  } catch (const std::bad_alloc&) {
  }
  packets.clear();
  return false;
}

bool PacketEncoder::Encode(std::span<const std::uint8_t> records,
                           std::vector<std::vector<std::uint8_t>>& packets) noexcept {
  try {
    if (arena_block_.empty()) arena_block_.resize(kArenaBlockBytes);
    if (EncodePacketImpl(records, packets, arena_block_)) return true;
  } catch (const std::bad_alloc&) {
  }
  packets.clear();
  return false;
}

bool PrescanRecordBatch(std::span<const std::uint8_t> batch) noexcept {
  return !batch.empty() && batch.size() <= kMaxBatchBytes && ScanRecordBatch(batch);
}

bool ParseWirePacket(std::span<const std::uint8_t> message, pb::Packet& out) noexcept {
  try {
    pb::Packet packet;
    if (!ParseCheckedPacket(message, packet)) return false;
    out.Swap(&packet);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// Appends the records of a batch of 1 to 256 to `stream`, reserving room for all of them
// at once. On failure `stream` may hold part of them.
bool AppendRecordBatch(const pb::RecordBatch& batch, std::vector<std::uint8_t>& stream) {
  const int count = batch.records_size();
  if (count < 1 || static_cast<std::size_t>(count) > kMaxBatchRecords) return false;
  // One allocation for the whole stream; anything beyond the limit fails in DecodeRecord
  // anyway.
  std::size_t expected = stream.size();
  for (const pb::Record& record : batch.records()) {
    expected += DecodedRecordSize(record);
    if (expected > kMaxRecordStreamBytes) break;
  }
  stream.reserve(std::min(expected, kMaxRecordStreamBytes));
  for (const pb::Record& record : batch.records()) {
    if (!DecodeRecord(record, stream)) return false;
  }
  return true;
}

}  // namespace

bool DecodeRecordBatch(const pb::RecordBatch& batch, std::vector<std::uint8_t>& stream) noexcept {
  try {
    std::vector<std::uint8_t> fresh;
    if (!AppendRecordBatch(batch, fresh)) return false;
    stream.swap(fresh);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int PacketDecoder::Decode(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& records,
                          bool allowFragments) noexcept {
  records.clear();
  int result = kInvalid;
  try {
    if (arena_block_.empty()) arena_block_.resize(kArenaBlockBytes);
    google::protobuf::ArenaOptions options;
    options.initial_block = arena_block_.data();
    options.initial_block_size = arena_block_.size();
    google::protobuf::Arena arena(options);
    pb::Packet& packet = *google::protobuf::Arena::CreateMessage<pb::Packet>(&arena);
    if (ParseCheckedPacket(message, packet)) {
      switch (packet.body_case()) {
        case pb::Packet::kRecordBatch:
          // A whole batch while a fragmented one is pending breaks the channel's order.
          // `records` is empty here and is emptied again on failure: the batch is decoded
          // into it directly, in the room it kept from earlier calls.
          if (!pending() && AppendRecordBatch(packet.record_batch(), records)) {
            result = kRecordsReady;
          }
          break;
        case pb::Packet::kFragment:
          if (allowFragments) {
            const pb::Fragment& f = packet.fragment();
            const auto& data = f.data();
            result = DecodeFragment(
                f.message_id(), f.total_size(), f.offset(),
                {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, records);
          }
          break;
        default:
          break;  // handshake bodies and empty packets are not records
      }
    }
  } catch (const std::bad_alloc&) {
    result = kInvalid;
  }
  if (result == kInvalid) {
    Reset();
    records.clear();
  }
  return result;
}

int PacketDecoder::DecodeFragment(std::uint64_t message_id, std::uint32_t total_size,
                                  std::uint32_t offset, std::span<const std::uint8_t> data,
                                  std::vector<std::uint8_t>& records) {
  if (message_id == 0 || total_size == 0 || total_size > kMaxBatchBytes || data.empty() ||
      offset > total_size || data.size() > total_size - offset) {
    return kInvalid;
  }
  if (!pending()) {
    if (offset != 0) return kInvalid;
    message_id_ = message_id;
    total_size_ = total_size;
    buffer_.clear();
    buffer_.reserve(total_size);
  }
  if (message_id != message_id_ || total_size != total_size_ || offset != buffer_.size()) {
    return kInvalid;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  if (buffer_.size() < total_size_) return kIncomplete;

  // Complete: the pending state ends here whatever the outcome. The buffer keeps its room
  // for the next batch (at most kMaxBatchBytes; an invalid message frees it).
  message_id_ = 0;
  total_size_ = 0;
  if (!PrescanRecordBatch(buffer_)) return kInvalid;
  google::protobuf::Arena arena;
  pb::RecordBatch& batch = *google::protobuf::Arena::CreateMessage<pb::RecordBatch>(&arena);
  // At most kMaxBatchBytes, which bounds the parse.
  const bool parsed = batch.ParseFromArray(buffer_.data(), static_cast<int>(buffer_.size()));
  buffer_.clear();
  return parsed && AppendRecordBatch(batch, records) ? kRecordsReady : kInvalid;
}

void PacketDecoder::Reset() noexcept {
  message_id_ = 0;
  total_size_ = 0;
  std::vector<std::uint8_t>().swap(buffer_);
}

}  // namespace zorvan::protocol
