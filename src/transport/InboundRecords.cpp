/*
 * Turns each channel's binary messages into whole records. A per-label decoder yields payload
 * bytes, which are appended to that label's pending stream. Complete records are then cut from the
 * front of the stream. Each cut record goes to the optional audio and stream callbacks, then
 * either to emit or, before connection, into the initial buffer, which TakeInitialRecords later
 * drains.
 */
#include "transport/InboundRecords.h"

#include <cstring>

namespace zorvanesse::transport {

namespace {
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

const char* InboundRecords::OnMessage(const std::string& label, std::span<const uint8_t> message,
                                      bool connected, const RecordSink& emit,
                                      const AudioConfigurationSink& audio,
                                      const StreamAnnouncementSink& streams) {
  scratch_.clear();
  // A negative result rejects the message. Zero means the decoder produced nothing yet, for
  // example a fragment still being reassembled.
  const int decoded = decoders_[label].Decode(message, scratch_, true);
  if (decoded < 0) return kInvalidPacket;
  if (decoded == 0) return nullptr;
  std::vector<uint8_t>& stream = streams_[label];
  if (uint64_t{stream.size()} + scratch_.size() > kMaxStreamBytes) return kStreamLimit;
  stream.insert(stream.end(), scratch_.begin(), scratch_.end());

  size_t offset = 0;
  const char* failure = nullptr;
  // The 24-byte header holds the "VNTR" tag, version 1 at offset 4, record type at 6, fixed size
  // at 8 and variable length at 12. Fixed size 24 with variable length 100 gives a 124-byte
  // record.
  while (stream.size() - offset >= 24) {
    const uint8_t* p = stream.data() + offset;
    const uint16_t fixedSize = Le16(p + 8);
    const uint64_t total = uint64_t{fixedSize} + Le32(p + 12);
    if (std::memcmp(p, "VNTR", 4) != 0 || Le16(p + 4) != 1 || fixedSize < 24 ||
        total > kMaxRecordBytes) {
      failure = kInvalidRecord;
      break;
    }
    // An incomplete record stays in the stream until more messages arrive for this label.
    if (stream.size() - offset < total) break;
    Record record(p, p + total);
    offset += size_t(total);
    if (Le16(record.data() + 6) == kAudioStreamConfiguration &&
        record.size() == kAudioConfigurationBytes && audio)
      audio(record);
    if (Le16(record.data() + 6) == kStreamConfiguration &&
        record.size() >= kStreamConfigurationBytes && streams)
      streams(Le32(record.data() + 24));
    if (connected) {
      if (emit) emit(std::move(record));
    } else {
      initialBytes_ += record.size();
      if (initialBytes_ > kMaxInitialBytes) {
        failure = kInitialLimit;
        break;
      }
      initial_.push_back(std::move(record));
    }
  }
  // Only the records cut in this call are removed. On failure, the bytes from the failing record
  // onward stay in the stream.
  stream.erase(stream.begin(), stream.begin() + std::ptrdiff_t(offset));
  return failure;
}

void InboundRecords::TakeInitialRecords(const RecordSink& emit) {
  std::vector<Record> records;
  // The buffer and its byte count are emptied before any record is handed to emit.
  records.swap(initial_);
  initialBytes_ = 0;
  for (Record& record : records)
    if (emit) emit(std::move(record));
}

}  // namespace zorvanesse::transport
