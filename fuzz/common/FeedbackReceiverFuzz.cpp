// Drives the native video receiver with arbitrary RTP and RTCP messages, whole units with
// losses and reordering, and time steps that run its timer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/video/NativeVideoReceiverHandler.h"
#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamClock.h"
#include "rtc/Rtp.h"
#include "support/NativePacketizer.h"

namespace {

// The same payload type is given to the handler and written into every generated RTP header.
constexpr uint8_t kPt = 120;

// Cursor over the fuzz input. Reads past the end return zeros and takes come back short, so every
// operation runs safely to the end of the input.
class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Empty() const { return bytes_.empty(); }
  uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // The count is clamped to what remains, so a length byte larger than the rest just yields the
  // tail.
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, bytes_.size());
    auto out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in({data, size});
  // Time starts at 1,000,000,000 ns and moves only through AdvanceBy. The environment's clocks all
  // derive from it, in microseconds, Q16 and nanoseconds.
  auto timers = zorvan::platform::TimerService::CreateManual(1'000'000'000);
  zorvan::ReceiverEnvironment env;
  env.nowUs = [timers] { return static_cast<uint64_t>(timers->NowNs() / 1000); };
  env.nowQ16 = [timers] {
    return zorvan::Q16FromMicros(static_cast<uint64_t>(timers->NowNs() / 1000));
  };
  env.depacketizerClock = [timers] { return timers->NowNs(); };
  env.timers = timers;
  size_t units = 0;
  // The unit callback only counts units. The low bit of the first input byte sets the boolean
  // option, before any operation is read.
  auto handler = std::make_shared<zorvan::NativeVideoReceiverHandler>(
      kPt, [&](const zorvan::protocol::CompletedAccessUnit&, const uint32_t&) { ++units; }, [] {},
      (in.Byte() & 1) != 0, env);
  size_t sentBytes = 0;
  // Every message the handler sends must be non-null and at most 1500 bytes.
  rtc::message_callback send = [&](rtc::message_ptr m) {
    if (!m || m->size() > 1500) std::abort();
    sentBytes += m->size();
  };

  zorvan::testing::NativePacketizer packetizer;
  uint16_t seq = 0;
  uint64_t frame = 1;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    rtc::message_vector messages;
    // The low two bits choose the operation. In case 3, bits 2 to 5 of the same byte act as flags.
    switch (op % 4) {
      case 0: {  // raw bytes as a media message
        const auto raw = in.Take(in.Byte());
        messages.push_back(rtc::make_message(raw.data(), raw.size()));
        break;
      }
      case 1: {  // raw bytes as RTCP
        const auto raw = in.Take(in.Byte());
        messages.push_back(rtc::make_message(raw.data(), raw.size(), rtc::Message::Control));
        break;
      }
      case 2:  // time passes; the timer runs
        // The step is the byte shifted left by 9 microseconds: from 0 up to 255 × 512 = 130,560
        // µs.
        timers->AdvanceBy(std::chrono::microseconds(uint64_t{in.Byte()} << 9));
        break;
      case 3: {  // a whole unit, some packets lost, the rest in order or swapped
        zorvan::testing::NativeUnit unit;
        unit.flags = (op & 4) ? zorvan::protocol::AccessUnitFlags::Key : 0;
        // Media time grows by 16,667 µs per frame, so frame 3 is at 50,001 µs.
        unit.mediaTimeUs = frame * 16'667;
        // The payload is 1 to 10,201 bytes (255 × 40 + 1).
        unit.payload.resize(size_t{in.Byte()} * 40 + 1);
        zorvan::testing::NativeUnitAddress address;
        // Bit 3 reuses the previous frame number, which produces a duplicate frame address.
        address.frameNumber = (op & 8) ? frame - 1 : frame;
        ++frame;
        // Bit i of this mask drops packet i. Packets from the sixteenth onward are always sent.
        const uint16_t dropMask = in.U16();
        const auto packets = packetizer.Packetize(unit, address);
        // Bit 4 opens a gap of up to 255 in the sequence numbers before the unit.
        seq = static_cast<uint16_t>(seq + ((op & 16) ? in.Byte() : 0));
        for (size_t i = 0; i < packets.size(); ++i) {
          // The sequence number advances even for dropped packets, so each loss shows up as a gap.
          ++seq;
          if (i < 16 && (dropMask >> i & 1)) continue;
          auto m = rtc::make_message(rtc::kRtpHeaderSize + packets[i].bytes.size());
          // The marker is set on the last packet. The timestamp is on a 90 kHz clock, so 16,667 µs
          // gives 1,500.
          rtc::writeRtpHeader(m->data(), i + 1 == packets.size(), kPt, seq,
                              static_cast<uint32_t>(unit.mediaTimeUs * 90 / 1000), 0x5A520001);
          std::copy(packets[i].bytes.begin(), packets[i].bytes.end(),
                    m->data() + rtc::kRtpHeaderSize);
          messages.push_back(std::move(m));
        }
        // Bit 5 swaps the first and last surviving packets to create reordering.
        if ((op & 32) && messages.size() >= 2) std::swap(messages.front(), messages.back());
        break;
      }
    }
    // Time steps produce no messages and skip the handler.
    if (!messages.empty()) handler->incoming(messages, send);
  }
  (void)handler->RoundTripTime();
  handler->Stop();
  return 0;
}
