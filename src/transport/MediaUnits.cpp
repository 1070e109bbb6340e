/*
 * Finds the frame metadata carried in an SEI message of a video access unit and builds a
 * CompletedAccessUnit from it. ParseFrameMetadata looks for 3-byte start codes followed by an SEI
 * header. Unescape copies the NAL payload without emulation-prevention bytes, and ScanSei walks
 * its SEI messages. The resulting unit copies the whole access unit, with any delimiter NAL moved
 * to the front. AudioNumbering keeps the last audio configuration record and derives frame numbers
 * for audio units from their timestamps.
 */
#include "transport/MediaUnits.h"

#include <algorithm>
#include <cstring>

#include "common/wire/FrameMetadata.h"

namespace zorvanesse::transport {

using zorvan::protocol::CompletedAccessUnit;

namespace {

constexpr uint8_t kSeiPayloadUserDataUnregistered = 5;
constexpr size_t kFrameMetadataTagBytes = 16;

// Codec 1 uses a one-byte NAL header with the type in the low five bits. Codec 2 uses a two-byte
// header with the type in bits 1 to 6 of the first byte, which is why its payload starts one byte
// later.
bool IsSeiHeader(uint8_t header, uint32_t codec) {
  return codec == 1 ? (header & 0x1F) == 6 : ((header >> 1) & 0x3F) == 39;
}

// Unescapes the NAL payload starting at `start` into `out` (at most 1024 bytes).
size_t Unescape(std::span<const uint8_t> unit, size_t start, uint8_t* out) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = start; i < unit.size() && n < kMaxSeiPayloadBytes; ++i) {
    const uint8_t b = unit[i];
    // A 0x03 after two zeros is an emulation-prevention byte and is skipped: 00 00 03 01 becomes
    // 00 00 01.
    if (b == 0x03 && zeros == 2) {
      zeros = 0;
      continue;
    }
    // A start code ends the payload. The zeros already copied belong to that start code and are
    // dropped from the count.
    if (b == 0x01 && zeros >= 2) {
      n -= size_t(zeros);
      return n;
    }
    out[n++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return n;
}

enum class SeiScan { NotFound, Found, Invalid };

SeiScan ScanSei(const uint8_t* buf, size_t size, std::span<const uint8_t> accessUnit,
                uint32_t codec, std::shared_ptr<CompletedAccessUnit>& result) {
  size_t pos = 0;
  // A 0x80 byte where a message would begin is the payload's trailing bits, which end the scan.
  while (pos < size && buf[pos] != 0x80) {
    uint32_t type = 0;
    // Type and size are each a run of 0xFF bytes worth 255 apiece plus one final byte, so FF 05
    // gives 260.
    while (pos < size && buf[pos] == 0xFF) {
      type += 255;
      ++pos;
    }
    if (pos >= size) return SeiScan::NotFound;
    type += buf[pos++];
    uint32_t payloadSize = 0;
    while (pos < size && buf[pos] == 0xFF) {
      payloadSize += 255;
      ++pos;
    }
    if (pos >= size) return SeiScan::NotFound;
    payloadSize += buf[pos++];
    // A payload running past the unescaped data ends the scan without a result.
    if (payloadSize > size - pos) return SeiScan::NotFound;
    const uint8_t* payload = buf + pos;
    if (type == kSeiPayloadUserDataUnregistered && payloadSize >= kFrameMetadataTagBytes + 1 &&
        std::memcmp(payload, zorvan::protocol::kFrameMetadataTag, kFrameMetadataTagBytes) == 0) {
      zorvan::protocol::FrameMetadata metadata;
      const std::span<const uint8_t> body(payload + kFrameMetadataTagBytes,
                                          payloadSize - kFrameMetadataTagBytes);
      // A tagged payload that fails to decode, or names another codec, makes ParseFrameMetadata
      // give up. Later SEI messages and NAL units are not tried.
      if (!zorvan::protocol::DecodeFrameMetadata(body, metadata, accessUnit.size()) ||
          metadata.codec != codec)
        return SeiScan::Invalid;
      auto unit = std::make_shared<CompletedAccessUnit>();
      zorvan::protocol::CopyFrameMetadata(metadata, *unit);
      unit->bytes.resize(accessUnit.size());
      std::memcpy(unit->bytes.data(), accessUnit.data(), accessUnit.size());
      MoveAccessUnitDelimiterToFront(unit->bytes, codec);
      result = std::move(unit);
      return SeiScan::Found;
    }
    pos += payloadSize;
  }
  return SeiScan::NotFound;
}

}  // namespace

std::shared_ptr<CompletedAccessUnit> ParseFrameMetadata(std::span<const uint8_t> accessUnit,
                                                        uint32_t codec) {
  if (accessUnit.size() <= 4 || accessUnit.size() > kMaxVideoUnitBytes) return nullptr;
  if (codec != 1 && codec != 2) return nullptr;
  uint8_t buffer[kMaxSeiPayloadBytes];
  // The loop bound leaves room for the header byte after the start code. The first SEI with valid
  // metadata decides the result.
  for (size_t i = 0; i + 4 < accessUnit.size(); ++i) {
    if (accessUnit[i] != 0 || accessUnit[i + 1] != 0 || accessUnit[i + 2] != 1) continue;
    if (!IsSeiHeader(accessUnit[i + 3], codec)) continue;
    const size_t start = codec == 1 ? i + 4 : i + 5;
    const size_t size = Unescape(accessUnit, start, buffer);
    std::shared_ptr<CompletedAccessUnit> result;
    switch (ScanSei(buffer, size, accessUnit, codec, result)) {
      case SeiScan::Found:
        return result;
      case SeiScan::Invalid:
        return nullptr;
      case SeiScan::NotFound:
        break;
    }
  }
  return nullptr;
}

void MoveAccessUnitDelimiterToFront(std::vector<std::byte>& bytes, uint32_t codec) {
  if ((codec != 1 && codec != 2) || bytes.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  // Finds the next start code at or after `from`: its position and length, or size.
  auto nextStart = [&](size_t from, size_t& codeLength) {
    for (size_t i = from; i + 2 < size; ++i) {
      if (p[i] == 0 && p[i + 1] == 0) {
        if (p[i + 2] == 1) {
          codeLength = 3;
          return i;
        }
        if (i + 3 < size && p[i + 2] == 0 && p[i + 3] == 1) {
          codeLength = 4;
          return i;
        }
      }
    }
    codeLength = 0;
    return size;
  };
  size_t codeLength = 0;
  size_t start = nextStart(0, codeLength);
  while (start < size) {
    const size_t header = start + codeLength;
    if (header >= size) return;
    const uint8_t type = codec == 1 ? (p[header] & 0x1F) : ((p[header] >> 1) & 0x3F);
    // The walk stops at the first slice. A delimiter that appears only after a slice is left in
    // place.
    const bool slice = codec == 1 ? ((type >= 1 && type <= 5) || (type >= 19 && type <= 21))
                                  : type <= 31;
    if (slice) return;
    const bool delimiter = codec == 1 ? type == 9 : type == 35;
    size_t nextLength = 0;
    const size_t next = nextStart(header + 1, nextLength);
    if (delimiter) {
      if (start == 0) return;
      // The rotation moves the delimiter's whole NAL unit, start code included, up to the next
      // start code to position 0. For example, [parameter set][delimiter][slice] becomes
      // [delimiter][parameter set][slice].
      std::rotate(bytes.begin(), bytes.begin() + std::ptrdiff_t(start),
                  bytes.begin() + std::ptrdiff_t(next));
      return;
    }
    start = next;
    codeLength = nextLength;
  }
}

namespace {
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

// These read the stream id at offset 32, the generation at 36 and the channel count at byte 80 of
// the stored configuration record.
uint32_t AudioNumbering::StreamId() const { return Le32(configuration + 32); }
uint32_t AudioNumbering::Generation() const { return Le32(configuration + 36); }
uint8_t AudioNumbering::Channels() const { return configuration[80]; }

void AudioNumbering::Configure(std::span<const uint8_t> record) {
  if (record.size() != kConfigurationBytes) return;
  // A record of any other size is ignored. A record with a different generation restarts
  // numbering, so its next stamped unit gets frame 1.
  if (Le32(record.data() + 36) != Generation()) frameNumber = 0;
  std::memcpy(configuration, record.data(), kConfigurationBytes);
}

bool AudioNumbering::Stamp(uint32_t timestamp, int samples, CompletedAccessUnit& unit) {
  if (Generation() == 0 || samples <= 0) return false;
  uint64_t step = 1;
  if (frameNumber != 0) {
    // The difference is taken as signed 32-bit, so a timestamp that wraps past 2^32 still counts
    // forward. A unit that does not move forward is refused.
    const auto d = static_cast<int32_t>(timestamp - lastTimestamp);
    if (d <= 0) return false;
    // Frames implied by the timestamp gap are skipped in the numbering. With 960 samples per unit
    // and a delta of 2880, the step is 3. Smaller deltas still step by 1.
    step = std::max<uint64_t>(1, uint64_t(d) / uint64_t(samples));
  }
  frameNumber += step;
  lastTimestamp = timestamp;
  unit.frameNumber = frameNumber;
  unit.streamId = StreamId();
  unit.generation = Generation();
  unit.videoMetadata5 = Channels();
  return true;
}

}  // namespace zorvanesse::transport
