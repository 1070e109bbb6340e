#pragma once
// Receiver-side bookkeeping of SCReAM congestion control: records the arrival of every
// RTP packet per media SSRC and writes RFC 8888 congestion-control feedback, both the
// regular reports and a second kind for packets that arrive late (1 to 479 sequence
// numbers below the highest one seen). Times are ScreamClockQ16 ticks (1/65536 s).
//
// Not thread-safe: the owner serialises all calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvan {

class ScreamReceiver {
 public:
  static constexpr size_t kRingSize = 512;
  // Streams tracked at once; a new SSRC beyond this replaces the stream that has been
  // idle longest.
  static constexpr size_t kMaxStreams = 64;
  // Largest report a writer produces; callers hand in at least kBufferSize bytes.
  static constexpr size_t kMaxReportSize = 1000;
  static constexpr size_t kBufferSize = 1500;
  static constexpr uint32_t kInitialFeedbackInterval = 1311;  // about 20 ms
  static constexpr uint32_t kFeedbackInterval = 2621;         // about 40 ms
  static constexpr uint32_t kRateWindow = 6554;               // about 100 ms

  // ackDiff <= 0 picks max(1, reportedPackets / 2). reportedPackets (sequence numbers
  // per report block) is kept within 1..256 so that a block fits the ring and a report.
  ScreamReceiver(uint32_t ssrc, int ackDiff, int reportedPackets);

  void Receive(uint32_t nowQ16, uint32_t ssrc, int size, uint16_t seq, uint8_t ecn, bool marker,
               uint32_t rtpTimestamp);

  bool FeedbackPending() const;
  bool FlushDue() const;
  bool LatePending() const;
  uint32_t FeedbackInterval() const { return feedbackInterval_; }
  uint32_t LastFeedbackQ16() const { return lastFeedbackQ16_; }

  // Write one report into `out` (at least kBufferSize bytes) and set `size`. False when
  // there is nothing to report (nothing written).
  bool WriteFeedback(uint32_t nowQ16, bool force, std::span<uint8_t> out, int& size);
  bool WriteLateFeedback(uint32_t nowQ16, std::span<uint8_t> out, int& size);

  uint32_t Ssrc() const { return ssrc_; }
  size_t StreamCount() const { return streams_.size(); }
  // Streams given up to make room for new SSRCs since construction.
  uint64_t DroppedStreams() const { return droppedStreams_; }

 private:
  struct Stream {
    uint32_t ssrc = 0;
    uint16_t highest = 0;
    uint16_t highestReported = 0;
    uint16_t lowestLate = 0;
    int lateCount = 0;
    std::array<uint8_t, kRingSize> ecn{};
    std::array<uint32_t, kRingSize> arrivalQ16{};
    std::array<uint16_t, kRingSize> seq{};
    std::array<bool, kRingSize> late{};
    uint32_t lastFeedbackQ16 = 0;
    uint32_t lastArrivalQ16 = 0;
    int unreported = 0;
    bool initialised = false;
    int reportedPackets = 0;
    bool flush = false;
  };

  Stream& StreamFor(uint32_t ssrc, uint32_t nowQ16);
  uint16_t Metric(const Stream& s, uint16_t seq, uint32_t nowQ16) const;
  // Write a block at out[size..]; return its length.
  size_t WriteRegularBlock(Stream& s, uint32_t nowQ16, uint8_t* out);
  size_t WriteLateBlock(Stream& s, uint32_t nowQ16, uint8_t* out);
  size_t RegularBlockSize() const;
  // Appends the timestamp and the length to a report of `written` bytes (false when 0).
  bool Finish(uint32_t nowQ16, uint8_t* out, int& size, size_t written);

  uint32_t lastFeedbackQ16_ = 0;
  uint32_t bytesInWindow_ = 0;
  uint32_t windowStartQ16_ = 0;
  uint32_t feedbackInterval_ = kInitialFeedbackInterval;
  uint32_t ssrc_ = 0;
  int ackDiff_ = 1;
  int reportedPackets_ = 1;
  std::vector<Stream> streams_;  // in order of first appearance
  uint64_t droppedStreams_ = 0;
};

}  // namespace zorvan
