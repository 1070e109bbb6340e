/*
 * Turns the protobuf FrameMetadata message that follows the SEI tag into the fixed-width
 * FrameMetadata struct, and copies that struct into the head of a CompletedAccessUnit.
 * DecodeFrameMetadata bounds the payload and parses all of it through ParseWhole. It then checks
 * the version, codec, claimed size and flags, and narrows each video field only after checking
 * that it fits its member. The static_asserts tie the offset of each struct member to the same
 * member of CompletedAccessUnit, so the build stops if either layout drifts. CopyFrameMetadata
 * then moves the values across field by field.
 */
#include "common/wire/FrameMetadata.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstddef>
#include <limits>

#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::protocol {
namespace {

#define ZV_SAME_OFFSET(member)                                                            \
  static_assert(offsetof(FrameMetadata, member) == offsetof(CompletedAccessUnit, member), \
                "FrameMetadata must mirror the head of CompletedAccessUnit: " #member)
ZV_SAME_OFFSET(kind);
ZV_SAME_OFFSET(codec);
ZV_SAME_OFFSET(flags);
ZV_SAME_OFFSET(streamId);
ZV_SAME_OFFSET(generation);
ZV_SAME_OFFSET(frameNumber);
ZV_SAME_OFFSET(pts);
ZV_SAME_OFFSET(mediaTimeUs);
ZV_SAME_OFFSET(hostTimeUs);
ZV_SAME_OFFSET(metadata12);
ZV_SAME_OFFSET(metadata13);
ZV_SAME_OFFSET(encoderBackend);
ZV_SAME_OFFSET(conversionPath);
ZV_SAME_OFFSET(videoMetadata3);
ZV_SAME_OFFSET(videoMetadata4);
ZV_SAME_OFFSET(videoMetadata5);
ZV_SAME_OFFSET(videoMetadata6);
#undef ZV_SAME_OFFSET

constexpr std::uint32_t kMetadataVersion = 1;
constexpr std::uint32_t kCodecH264 = 1;
constexpr std::uint32_t kCodecH265 = 2;
constexpr std::uint32_t kMax8 = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint32_t kMax16 = std::numeric_limits<std::uint16_t>::max();

// Parses the payload within the size limit; it must end exactly at the payload's end.
// Running out of memory while parsing is a failure like any other.
bool ParseWhole(std::span<const std::uint8_t> payload,
                zorvanesse::protocol::v1::FrameMetadata& message) {
  try {
    // DecodeFrameMetadata rejects payloads over 512 bytes before calling this, so the int cast of
    // the size cannot overflow.
    google::protobuf::io::CodedInputStream input(payload.data(), static_cast<int>(payload.size()));
    input.SetTotalBytesLimit(static_cast<int>(kMaxFrameMetadataBytes));
    // ConsumedEntireMessage fails a parse that ended on an end-group tag, and the position check
    // fails one that stopped early, so any trailing byte rejects the payload.
    return message.ParseFromCodedStream(&input) && input.ConsumedEntireMessage() &&
           input.CurrentPosition() == static_cast<int>(payload.size());
  } catch (...) {
    return false;
  }
}

}  // namespace

bool DecodeFrameMetadata(std::span<const std::uint8_t> payload, FrameMetadata& metadata,
                         std::size_t access_unit_bytes) {
  // An empty payload fails here before any parsing, and so does one of 513 bytes or more.
  if (payload.empty() || payload.size() > kMaxFrameMetadataBytes) return false;
  zorvanesse::protocol::v1::FrameMetadata message;
  if (!ParseWhole(payload, message)) return false;
  // The size the message claims must lie between 1 and the size of the carrying unit; a claim of
  // 5000 bytes inside a 4000-byte unit fails. flags must fit the 16-bit member.
  if (message.version() != kMetadataVersion || message.access_unit_bytes() == 0 ||
      message.access_unit_bytes() > access_unit_bytes ||
      (message.codec() != kCodecH264 && message.codec() != kCodecH265) ||
      message.flags() > kMax16 || !message.has_video()) {
    return false;
  }
  // codec is 1 or 2 here, so the narrowing keeps its value.
  metadata.codec = static_cast<std::uint8_t>(message.codec());
  metadata.flags = static_cast<std::uint16_t>(message.flags());
  metadata.streamId = message.stream_id();
  metadata.generation = message.generation();
  metadata.frameNumber = message.frame_number();
  metadata.pts = message.pts();
  metadata.mediaTimeUs = message.media_time_us();
  metadata.hostTimeUs = message.host_time_us();
  metadata.metadata12 = message.value_12();
  metadata.metadata13 = message.value_13();

  // Each video field is checked against the width of its member just before it is stored, so a
  // later failure leaves the earlier members already written.
  const auto& video = message.video();
  if (video.encoder_backend() > kMax8) return false;
  metadata.encoderBackend = static_cast<std::uint8_t>(video.encoder_backend());
  if (video.conversion_path() > kMax8) return false;
  metadata.conversionPath = static_cast<std::uint8_t>(video.conversion_path());
  metadata.videoMetadata3 = video.value_3();
  if (video.value_4() > kMax16) return false;
  metadata.videoMetadata4 = static_cast<std::uint16_t>(video.value_4());
  if (video.value_5() > kMax8) return false;
  metadata.videoMetadata5 = static_cast<std::uint8_t>(video.value_5());
  if (video.value_6() > kMax8) return false;
  metadata.videoMetadata6 = static_cast<std::uint8_t>(video.value_6());
  // kind is written last, after every check has passed.
  metadata.kind = static_cast<std::uint8_t>(MediaKind::Video);
  return true;
}

void CopyFrameMetadata(const FrameMetadata& metadata, CompletedAccessUnit& unit) {
  // kind was stored as a byte and is cast back to MediaKind; after a successful decode it holds
  // MediaKind::Video.
  unit.kind = static_cast<MediaKind>(metadata.kind);
  unit.codec = metadata.codec;
  unit.flags = metadata.flags;
  unit.streamId = metadata.streamId;
  unit.generation = metadata.generation;
  unit.frameNumber = metadata.frameNumber;
  unit.pts = metadata.pts;
  unit.mediaTimeUs = metadata.mediaTimeUs;
  unit.hostTimeUs = metadata.hostTimeUs;
  unit.metadata12 = metadata.metadata12;
  unit.metadata13 = metadata.metadata13;
  unit.encoderBackend = metadata.encoderBackend;
  unit.conversionPath = metadata.conversionPath;
  unit.videoMetadata3 = metadata.videoMetadata3;
  unit.videoMetadata4 = metadata.videoMetadata4;
  unit.videoMetadata5 = metadata.videoMetadata5;
  unit.videoMetadata6 = metadata.videoMetadata6;
}

}  // namespace zorvan::protocol
