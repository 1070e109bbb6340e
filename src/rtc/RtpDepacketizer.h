#pragma once
// Incoming RTP to whole frames.
//
// RtpDepacketizer: one packet is one frame (audio). VideoRtpDepacketizer: the common
// frame assembly of the H.264 and H.265 depacketizers; packets of one RTP timestamp are
// collected, put in sequence order and turned into NAL units with a separator in front
// of each.
#include <atomic>
#include <cstdint>
#include <vector>

#include "rtc/MediaHandler.h"
#include "rtc/Rtp.h"

namespace rtc {

// Each RTP packet becomes one binary message holding its payload, with frame
// information: RTP timestamp, payload type, and the timestamp in seconds (the RTP
// timestamp divided by the clock rate). Packets that do not parse are dropped and
// counted; control messages pass unchanged.
class RtpDepacketizer : public MediaHandler {
 public:
  explicit RtpDepacketizer(uint32_t clockRate = 0);
  void incoming(message_vector& messages, const message_callback& send) override;
  uint64_t droppedPackets() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const uint32_t clockRate_;
  std::atomic<uint64_t> dropped_{0};
};

// How NAL units are delimited in an emitted frame.
enum class NalUnitSeparator {
  Length = 0,              // 4-byte big-endian length before each unit
  LongStartSequence = 1,   // 00 00 00 01
  ShortStartSequence = 2,  // 00 00 01
  StartSequence = 3,       // 00 00 00 01 (Annex B)
};

class VideoRtpDepacketizer : public MediaHandler {
 public:
  // Frames larger than this are discarded (a stream without markers or timestamp
  // changes cannot grow memory without bound).
  static constexpr size_t kMaxFrameBytes = 32u << 20;
  static constexpr size_t kMaxFramePackets = 32768;
  // How far behind the last emitted frame a packet counts as late rather than as a jump
  // of the sequence numbers.
  static constexpr int kReorderWindow = 1024;

  struct Stats {
    uint64_t frames = 0;            // frames emitted
    uint64_t droppedPackets = 0;    // unparsable, late or ignored packets
    uint64_t droppedFragments = 0;  // fragments of units broken by a gap
    uint64_t droppedFrames = 0;     // frames that yielded nothing or were too large
  };

  void incoming(message_vector& messages, const message_callback& send) override;
  Stats stats() const;

 protected:
  explicit VideoRtpDepacketizer(NalUnitSeparator separator);

  // What one RTP payload holds, as told by the codec.
  struct PayloadKind {
    enum Kind { Single, Aggregate, Fragment, Ignore } kind = Ignore;
    size_t offset = 0;      // Aggregate: first size field; Fragment: first data byte
    bool start = false;     // Fragment: first fragment of a unit
    bool end = false;       // Fragment: last fragment of a unit
    std::byte header[2]{};  // Fragment: the reconstructed NAL unit header
    size_t headerSize = 0;
  };
  // Classifies a payload. Throws std::invalid_argument when the payload is malformed
  // (too short for its kind, or an aggregation unit whose sizes do not add up).
  virtual PayloadKind classify(const std::byte* payload, size_t size) const = 0;

 private:
  struct Pending {
    message_ptr message;
    RtpHeader header;
  };
  void emitFrame(message_vector& out);
  void appendUnit(binary& frame, const std::byte* data, size_t size);
  size_t beginUnit(binary& frame);
  void endUnit(binary& frame, size_t start);

  const NalUnitSeparator separator_;
  std::vector<Pending> pending_;
  size_t pendingBytes_ = 0;
  bool discarding_ = false;  // the current timestamp's frame was too large
  uint32_t timestamp_ = 0;   // of the pending frame
  uint32_t ssrc_ = 0;
  bool haveEmitted_ = false;
  uint16_t lastEmittedSequence_ = 0;
  uint32_t lastEmittedTimestamp_ = 0;

  std::atomic<uint64_t> frames_{0}, droppedPackets_{0}, droppedFragments_{0}, droppedFrames_{0};
};

}  // namespace rtc
