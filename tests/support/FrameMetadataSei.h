#pragma once
// Builds the host's "ZorvanesseRTC" frame-metadata SEI (H.264 NAL type 6, user data
// unregistered) and puts it into Annex B access units, for tests, fuzz seeds, benchmarks
// and the local test host. Header-only on the generated protobuf messages (zv_proto).
#include <cstdint>
#include <string>
#include <vector>

#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::testing {

struct SeiFrame {
  uint32_t streamId = 0;
  uint32_t generation = 1;
  uint64_t frameNumber = 1;
  uint32_t codec = 1;  // 1 H.264, 2 H.265
  uint16_t flags = 0;  // 0x10 key unit
  uint64_t pts = 0;
  uint64_t mediaTimeUs = 0;
  uint32_t hostTimeUs = 0;      // the host's encode time of the unit
  uint32_t encoderBackend = 1;  // the encoder's code (1 NVENC ... 5 OpenH264)
};

// Escapes a NAL payload (emulation prevention: 00 00 0x becomes 00 00 03 0x for x <= 3).
inline std::vector<uint8_t> EscapeNal(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out;
  out.reserve(raw.size() + raw.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t b : raw) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The whole SEI NAL unit with its 4-byte start code, for an access unit of
// `accessUnitBytes` bytes (the size the metadata announces, SEI included).
inline std::vector<uint8_t> FrameMetadataSeiNal(const SeiFrame& frame, uint32_t accessUnitBytes) {
  zorvanesse::protocol::v1::FrameMetadata m;
  m.set_version(1);
  m.set_stream_id(frame.streamId);
  m.set_generation(frame.generation);
  m.set_frame_number(frame.frameNumber);
  m.set_codec(frame.codec);
  m.set_flags(frame.flags);
  m.set_access_unit_bytes(accessUnitBytes);
  m.set_pts(frame.pts);
  m.set_media_time_us(frame.mediaTimeUs);
  m.set_host_time_us(frame.hostTimeUs);
  m.mutable_video()->set_encoder_backend(frame.encoderBackend);
  const std::string body = m.SerializeAsString();
  static const uint8_t kTag[16] = {'Z', 'o', 'r', 'v', 'a', 'n', 'e', 's',
                                   's', 'e', 'R', 'T', 'C', 0,   0,   1};
  std::vector<uint8_t> raw;
  raw.push_back(5);  // payload type: user data unregistered
  size_t size = 16 + body.size();
  while (size >= 255) {
    raw.push_back(0xFF);
    size -= 255;
  }
  raw.push_back(uint8_t(size));
  raw.insert(raw.end(), kTag, kTag + 16);
  raw.insert(raw.end(), body.begin(), body.end());
  raw.push_back(0x80);  // rbsp trailing bits
  std::vector<uint8_t> nal = {0, 0, 0, 1};
  nal.push_back(frame.codec == 1 ? 0x06 : uint8_t(39 << 1));
  if (frame.codec != 1) nal.push_back(0x01);
  const auto escaped = EscapeNal(raw);
  nal.insert(nal.end(), escaped.begin(), escaped.end());
  return nal;
}

// Inserts the SEI after a leading access-unit delimiter (or at the start) of `unit`.
// The metadata's access_unit_bytes is the size of the result; it is fixed point: the
// varint length may change the size, so the SEI is built until the size is stable.
inline std::vector<uint8_t> WithFrameMetadata(const std::vector<uint8_t>& unit,
                                              const SeiFrame& frame) {
  size_t insertAt = 0;
  // A leading AUD: 00 00 00 01 09 xx or 00 00 01 09 xx.
  if (unit.size() >= 6 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1 &&
      (unit[4] & 0x1F) == 9 && frame.codec == 1)
    insertAt = 6;
  else if (unit.size() >= 5 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1 &&
           (unit[3] & 0x1F) == 9 && frame.codec == 1)
    insertAt = 5;
  uint32_t total = uint32_t(unit.size()) + 64;
  std::vector<uint8_t> sei;
  for (int i = 0; i < 4; ++i) {
    sei = FrameMetadataSeiNal(frame, total);
    const uint32_t next = uint32_t(unit.size() + sei.size());
    if (next == total) break;
    total = next;
  }
  std::vector<uint8_t> out(unit.begin(), unit.begin() + std::ptrdiff_t(insertAt));
  out.insert(out.end(), sei.begin(), sei.end());
  out.insert(out.end(), unit.begin() + std::ptrdiff_t(insertAt), unit.end());
  return out;
}

// A small synthetic H.264 access unit: AUD, an IDR or non-IDR slice of `payloadBytes`.
inline std::vector<uint8_t> SyntheticH264Unit(const SeiFrame& frame, size_t payloadBytes) {
  std::vector<uint8_t> unit = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
  unit.push_back((frame.flags & 0x10) != 0 ? 0x65 : 0x41);
  for (size_t i = 0; i < payloadBytes; ++i)
    unit.push_back(uint8_t(0x10 + ((i * 7 + frame.frameNumber) % 0xE0)));
  return WithFrameMetadata(unit, frame);
}

}  // namespace zorvan::testing
