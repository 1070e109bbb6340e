/*
 * Keeps SCReAM's receiver-side record and writes RFC 8888 feedback from it. Receive files each
 * packet into its SSRC's 512-slot ring and moves the stream's highest number and late marks;
 * FeedbackPending, FlushDue and LatePending tell the owner when to write. WriteFeedback and
 * WriteLateFeedback build a report through WriteBlocks, which asks a chooser for one block at a
 * time, and Finish adds the timestamp and length. A regular block advances highestReported and
 * clears the late marks it covers, so both kinds of report share that state.
 */
#include "common/scream/ScreamReceiver.h"

#include <algorithm>
#include <string>

#include "common/Log.h"
#include "common/scream/RtcpFeedback.h"

namespace zorvan {
namespace {

constexpr size_t kHeaderSize = 8;       // first word and sender SSRC
constexpr size_t kTimestampSize = 4;    // report timestamp at the end
constexpr size_t kContinueBelow = 900;  // add blocks while the report is shorter
constexpr uint16_t kLateSpan = 478;     // (highest - seq - 1) up to this is a late arrival
constexpr size_t kLateBlockMax = 32;    // sequence numbers per late report block
constexpr uint16_t kMaxArrivalOffset = 0x1FFE;

// Metric bytes for count packets, rounded up to an even count so the block ends on a 32-bit
// boundary: 5 packets take 12 bytes, 4 take 8.
size_t PaddedMetricBytes(size_t count) {
  return 2 * ((count + 1) & ~size_t{1});
}

}  // namespace

ScreamReceiver::ScreamReceiver(uint32_t ssrc, int ackDiff, int reportedPackets)
    : ssrc_(ssrc), reportedPackets_(std::clamp(reportedPackets, 1, 256)) {
  ackDiff_ = ackDiff > 0 ? ackDiff : std::max(1, reportedPackets_ / 2);
}

ScreamReceiver::Stream& ScreamReceiver::StreamFor(uint32_t ssrc, uint32_t nowQ16) {
  for (Stream& s : streams_) {
    if (s.ssrc == ssrc) return s;
  }
  // Idle times are unsigned differences, so a wrap of the Q16 clock still ranks the longest-silent
  // stream as the idlest.
  if (streams_.size() >= kMaxStreams) {
    // Give up the stream whose last packet is oldest.
    auto idlest = std::max_element(streams_.begin(), streams_.end(),
                                   [nowQ16](const Stream& a, const Stream& b) {
                                     return static_cast<uint32_t>(nowQ16 - a.lastArrivalQ16) <
                                            static_cast<uint32_t>(nowQ16 - b.lastArrivalQ16);
                                   });
    static log::RateLimit limit;  // the peer chooses its SSRCs
    log::WarningLimited(limit, log::kNet,
                        "congestion feedback: too many media SSRCs, dropping idle ssrc=" +
                            std::to_string(idlest->ssrc));
    ++droppedStreams_;
    streams_.erase(idlest);
  }
  Stream& s = streams_.emplace_back();
  s.ssrc = ssrc;
  s.reportedPackets = reportedPackets_;
  return s;
}

void ScreamReceiver::Receive(uint32_t nowQ16, uint32_t ssrc, int size, uint16_t seq, uint8_t ecn,
                             bool marker, uint32_t /*rtpTimestamp*/) {
  // A window start of 0 means none yet; the first window longer than kRateWindow switches the
  // interval from kInitialFeedbackInterval to kFeedbackInterval.
  bytesInWindow_ += static_cast<uint32_t>(std::max(size, 0));
  if (windowStartQ16_ == 0) windowStartQ16_ = nowQ16;
  if (nowQ16 - windowStartQ16_ > kRateWindow) {
    windowStartQ16_ = nowQ16;
    bytesInWindow_ = 0;
    feedbackInterval_ = kFeedbackInterval;
  }

  Stream& s = StreamFor(ssrc, nowQ16);
  s.lastArrivalQ16 = nowQ16;
  s.unreported += 1;
  s.flush |= marker;
  // Highest is set one below the first packet so that it becomes the highest; filling the ring
  // with seq + 1 keeps unwritten slots from matching seq, and their zero arrival time makes Metric
  // report them as not received.
  if (!s.initialised) {
    s.highest = static_cast<uint16_t>(seq - 1);
    s.seq.fill(static_cast<uint16_t>(seq + 1));
    s.initialised = true;
  }

  // seq modulo 512; numbers 512 apart share a slot, and the stored seq tells which one it holds.
  const size_t i = seq & (kRingSize - 1);
  s.ecn[i] = ecn;
  s.arrivalQ16[i] = nowQ16;
  s.seq[i] = seq;

  // Late means 1 to 479 below highest, with wrap: highest 1000 and seq 990 give 9, late; seq 1001
  // gives 65534 and a duplicate 1000 gives 65535, neither late.
  if (static_cast<uint16_t>(s.highest - seq - 1) <= kLateSpan) {
    // lowestLate restarts when nothing late is pending or seq lies below it: lowestLate 990 and
    // seq 985 give 65531.
    if (s.lateCount <= 0 || static_cast<uint16_t>(seq - s.lowestLate) > 60000) {
      s.lowestLate = seq;
    }
    s.lateCount += 1;
    s.late[i] = true;
  }

  // Newer than highest, with wrap: unwrap the smaller one when the two lie far apart.
  uint32_t sv = seq;
  uint32_t hv = s.highest;
  // Highest 65530 and seq 5 lie 65525 apart, so seq counts as 65541 and becomes highest; highest 5
  // and seq 65530 count highest as 65541, so seq is older.
  if (sv < hv && hv - sv > 16384) {
    sv += 65536;
  } else if (hv < sv && sv - hv > 16384) {
    hv += 65536;
  }
  if (sv >= hv) s.highest = seq;
}

bool ScreamReceiver::FeedbackPending() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const Stream& s) { return s.unreported >= 1; });
}

bool ScreamReceiver::FlushDue() const {
  if (ackDiff_ == 1) return true;
  return std::any_of(streams_.begin(), streams_.end(), [this](const Stream& s) {
    const uint32_t ahead = uint32_t{s.highest} - uint32_t{s.highestReported};
    return ahead >= static_cast<uint32_t>(ackDiff_) || s.flush;
  });
}

bool ScreamReceiver::LatePending() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const Stream& s) { return s.lateCount > 0; });
}

uint16_t ScreamReceiver::Metric(const Stream& s, uint16_t seq, uint32_t nowQ16) const {
  const size_t i = seq & (kRingSize - 1);
  if (s.seq[i] != seq || s.arrivalQ16[i] == 0) return 0;
  // 6554 ticks (about 0.1 s) become 102; only the low two ECN bits go into the word.
  const uint32_t offset = (nowQ16 - s.arrivalQ16[i]) >> 6;  // 1/65536 s -> 1/1024 s
  return rtcp::EncodeMetric(s.ecn[i] & 3,
                            static_cast<uint16_t>(std::min<uint32_t>(offset, kMaxArrivalOffset)));
}

// WriteBlocks checks room with this; it equals each regular block's length since every stream
// copies reportedPackets_: 64 gives 136 bytes.
size_t ScreamReceiver::RegularBlockSize() const {
  return 8 + PaddedMetricBytes(static_cast<size_t>(reportedPackets_));
}

size_t ScreamReceiver::WriteRegularBlock(Stream& s, uint32_t nowQ16, uint8_t* out) {
  const int n = s.reportedPackets;
  const int32_t behind = int32_t{s.highest} - int32_t{s.highestReported};
  // More than n behind: only n numbers go out and flush stays set, so highestReported 100, highest
  // 300 and n 64 report 101..164. Otherwise the block ends at highest and may repeat reported
  // numbers: 290 and 300 report 237..300.
  const uint16_t newT = behind > n ? static_cast<uint16_t>(s.highestReported + n) : s.highest;
  s.highestReported = newT;
  const uint16_t begin = static_cast<uint16_t>(newT - n + 1);

  rtcp::WriteU32(out, s.ssrc);
  rtcp::WriteU16(out + 4, begin);
  rtcp::WriteU16(out + 6, static_cast<uint16_t>(n));
  uint8_t* metric = out + 8;
  for (int k = 0; k < n; ++k, metric += 2) {
    const uint16_t seq = static_cast<uint16_t>(begin + k);
    const uint16_t word = Metric(s, seq, nowQ16);
    rtcp::WriteU16(metric, word);
    const size_t i = seq & (kRingSize - 1);
    if (word != 0 && s.late[i]) {
      s.late[i] = false;
      s.lateCount = std::max(s.lateCount - 1, 0);
    }
  }
  if (n % 2 != 0) rtcp::WriteU16(metric, 0);
  s.flush = newT != s.highest;
  return 8 + PaddedMetricBytes(static_cast<size_t>(n));
}

size_t ScreamReceiver::WriteLateBlock(Stream& s, uint32_t nowQ16, uint8_t* out) {
  // begin counts as late; the scan checks the next 31 slots and stretches span to the last late
  // one: lowestLate 990 with late 995 and 1010 gives span 21, found 3.
  const uint16_t begin = s.lowestLate;
  int found = 1;  // begin itself
  size_t span = 1;
  uint16_t nextStart = begin;
  for (size_t i = 1; i < kLateBlockMax; ++i) {
    const size_t slot = (begin + i) & (kRingSize - 1);
    if (s.late[slot]) {
      ++found;
      span = i + 1;
      nextStart = s.seq[slot];
    }
  }
  if (found < s.lateCount) {
    // Look for the start of the next late report. The scan ends at the slot of the
    // highest number, or after one turn of the ring, when nothing else is late.
    const size_t highestSlot = s.highest & (kRingSize - 1);
    bool more = false;
    for (size_t k = kLateBlockMax; k < kRingSize; ++k) {
      const size_t slot = (begin + k) & (kRingSize - 1);
      if (slot == highestSlot) break;
      if (s.late[slot]) {
        nextStart = s.seq[slot];
        more = true;
        break;
      }
    }
    // Nothing else late in the ring: lateCount becomes found so that it drops to 0 below.
    if (!more) s.lateCount = found;
  }

  rtcp::WriteU32(out, s.ssrc);
  rtcp::WriteU16(out + 4, begin);
  rtcp::WriteU16(out + 6, static_cast<uint16_t>(span));
  uint8_t* metric = out + 8;
  for (size_t k = 0; k < span; ++k, metric += 2) {
    const uint16_t seq = static_cast<uint16_t>(begin + k);
    rtcp::WriteU16(metric, Metric(s, seq, nowQ16));
    s.late[seq & (kRingSize - 1)] = false;
  }
  if (span % 2 != 0) rtcp::WriteU16(metric, 0);
  s.lowestLate = nextStart;
  s.lateCount = std::max(s.lateCount - found, 0);
  return 8 + PaddedMetricBytes(span);
}

namespace {

// Writes the report header and then, while the report is shorter than 900 bytes and one
// more block of `blockBytes` and the timestamp fit, the block that `next` writes at the
// given place (its length; 0 when no stream is due). Answers the bytes written, 0 when no
// block was.
template <class NextBlock>
size_t WriteBlocks(std::span<uint8_t> out, uint32_t senderSsrc, size_t blockBytes,
                   NextBlock&& next) {
  // With 136-byte blocks the report reaches 824, then 960 since 824 + 136 + 4 fits in 1000, and
  // 960 ends the loop: seven blocks.
  const size_t limit = std::min(out.size(), ScreamReceiver::kMaxReportSize);
  size_t written = kHeaderSize;
  while (written < kContinueBelow && written + blockBytes + kTimestampSize <= limit) {
    const size_t block = next(out.data() + written);
    if (block == 0) break;
    written += block;
  }
  if (written == kHeaderSize) return 0;
  out[0] = 0x8B;
  out[1] = rtcp::kTypeTransportFeedback;
  rtcp::WriteU32(out.data() + 4, senderSsrc);
  return written;
}

}  // namespace

// Header, blocks and timestamp are all multiples of 4, so the RTCP length field is exact: 964
// bytes give 240.
bool ScreamReceiver::Finish(uint32_t nowQ16, uint8_t* out, int& size, size_t written) {
  if (written == 0) return false;
  rtcp::WriteU32(out + written, nowQ16);
  written += kTimestampSize;
  rtcp::WriteU16(out + 2, static_cast<uint16_t>(written / 4 - 1));
  lastFeedbackQ16_ = nowQ16;
  size = static_cast<int>(written);
  return true;
}

bool ScreamReceiver::WriteFeedback(uint32_t nowQ16, bool force, std::span<uint8_t> out, int& size) {
  // A stream qualifies on min(ackDiff, 16) unreported packets, a marker, an overdue interval or,
  // when forced, any unreported packet; the one reported longest ago wins. Stamping it with nowQ16
  // keeps it out of the next pick unless its flush stays set, which lets a backlog fill several
  // blocks of one report.
  const int threshold = std::min(ackDiff_, 16);
  const size_t written = WriteBlocks(out, ssrc_, RegularBlockSize(), [&](uint8_t* at) -> size_t {
    Stream* best = nullptr;
    for (Stream& s : streams_) {
      const bool qualifies = s.unreported >= threshold || s.flush ||
                             nowQ16 - s.lastFeedbackQ16 > feedbackInterval_ ||
                             (force && s.unreported > 0);
      if (!qualifies) continue;
      if (best == nullptr || s.lastFeedbackQ16 < best->lastFeedbackQ16) {
        best = &s;
        s.flush = false;
      }
    }
    if (best == nullptr) return 0;
    const size_t length = WriteRegularBlock(*best, nowQ16, at);
    best->lastFeedbackQ16 = nowQ16;
    best->unreported = 0;
    return length;
  });
  return Finish(nowQ16, out.data(), size, written);
}

bool ScreamReceiver::WriteLateFeedback(uint32_t nowQ16, std::span<uint8_t> out, int& size) {
  constexpr size_t kLateBlockBytes = 8 + 2 * kLateBlockMax;
  // Late blocks are sized for 32 numbers, 72 bytes; 13 full ones fit, since after 12 the report
  // holds 872. The stream added last that has late packets goes first.
  const size_t written = WriteBlocks(out, ssrc_, kLateBlockBytes, [&](uint8_t* at) -> size_t {
    auto it = std::find_if(streams_.rbegin(), streams_.rend(),
                           [](const Stream& s) { return s.lateCount > 0; });
    return it == streams_.rend() ? 0 : WriteLateBlock(*it, nowQ16, at);
  });
  return Finish(nowQ16, out.data(), size, written);
}

}  // namespace zorvan
