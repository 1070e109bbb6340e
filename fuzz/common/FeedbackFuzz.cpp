// Feeds arbitrary bytes to the RTCP feedback readers, and drives the congestion-feedback
// receiver with arbitrary packet arrivals whose reports must always be readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamReceiver.h"

namespace {

using namespace zorvan::rtcp;

void ReadCompound(std::span<const uint8_t> bytes) {
  // Each packet of the compound buffer is offered to every reader in turn, so one packet may match
  // several of them.
  ForEachPacket(bytes, [](std::span<const uint8_t> packet) {
    if (auto probe = ParseProbe(packet)) {
      // A parsed probe is rebuilt from its own fields and turned into an echo. Parsing that echo
      // again must succeed and carry the echo flag.
      const Probe echo =
          BuildProbeEcho(BuildProbe(probe->senderSsrc, probe->mediaSsrc, probe->sendTimeUs));
      if (!ParseProbe(echo)->echo) std::abort();
    }
    (void)ParsePli(packet);
    if (auto nack = ParseNack(packet)) {
      size_t named = 0;
      nack->ForEachLost([&](uint16_t) { ++named; });
      // Each NACK item names at most 17 sequence numbers (its packet id plus 16 bitmask bits). A
      // NACK limited to kMaxNackItems items can therefore never name more than 17 times that many.
      if (named > 17 * kMaxNackItems) std::abort();
    }
    if (auto feedback = CongestionFeedbackView::Parse(packet)) {
      // The block sizes, added to 8 and then to 4 more bytes, must equal the view's Size. That
      // size may not exceed the packet it was read from.
      size_t total = 8;
      feedback->ForEachBlock([&](const FeedbackReportBlock& block) {
        for (size_t k = 0; k < block.count; ++k) (void)DecodeMetric(block.Metric(k));
        total += CongestionFeedbackView::BlockSize(block.count);
      });
      if (total + 4 != feedback->Size() || feedback->Size() > packet.size()) std::abort();
    }
    return true;
  });
}

void CheckReport(const std::vector<uint8_t>& out, int size) {
  // A written report must have a positive size no larger than kMaxReportSize, and its first size
  // bytes must parse back as congestion feedback.
  if (size <= 0 || static_cast<size_t>(size) > zorvan::ScreamReceiver::kMaxReportSize) {
    std::abort();
  }
  if (!CongestionFeedbackView::Parse(std::span(out).first(static_cast<size_t>(size)))) {
    std::abort();
  }
}

// Each 8-byte record: time step, SSRC choice, sequence number, flags.
void DriveReceiver(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // The first byte sets two constructor arguments. Its low two bits give the second (0 to 3) and
  // bits 2 to 7 give the third (1 to 64); for example 0x0D gives 1 and 4.
  zorvan::ScreamReceiver receiver(0x1234, bytes[0] % 4, 1 + bytes[0] / 4 % 64);
  std::vector<uint8_t> out(zorvan::ScreamReceiver::kBufferSize);
  uint32_t now = 1;
  bytes = bytes.subspan(1);
  for (; bytes.size() >= 8; bytes = bytes.subspan(8)) {
    const uint8_t* r = bytes.data();
    // The clock moves forward by the record's first two bytes, so a zero step repeats the same
    // instant.
    now += ReadU16(r);
    // Mostly a few streams, sometimes a flood of new SSRCs.
    const uint32_t ssrc = r[2] < 128 ? r[2] % 4 : uint32_t{r[2]} << 16 | ReadU16(r + 6);
    const uint16_t seq = ReadU16(r + 3);
    const uint8_t flags = r[5];
    // Flag bits 0 to 1 and bit 2 go to Receive. Bit 3 asks for feedback, with bit 4 as its flag,
    // and bit 5 asks for late feedback when some is pending.
    receiver.Receive(now, ssrc, 1200, seq, flags & 3, (flags & 4) != 0, 0);
    int size = 0;
    if ((flags & 8) && receiver.WriteFeedback(now, (flags & 16) != 0, out, size)) {
      CheckReport(out, size);
    }
    if ((flags & 32) && receiver.LatePending()) {
      if (receiver.WriteLateFeedback(now, out, size)) CheckReport(out, size);
    }
  }
  // However many SSRCs arrived, the receiver may track no more than kMaxStreams.
  if (receiver.StreamCount() > zorvan::ScreamReceiver::kMaxStreams) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data, size);
  // The low bit of the first byte picks the target, and the rest of the input goes to it.
  if (data[0] & 1) {
    DriveReceiver(bytes.subspan(1));
  } else {
    ReadCompound(bytes.subspan(1));
  }
  return 0;
}
