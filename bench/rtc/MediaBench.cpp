// Receive-path throughput of the media layer, one thread:
//  1. SRTP unprotect + SSRC routing + an empty handler chain, 1200-byte RTP packets, in
//     both DTLS-SRTP profiles (the packets are protected beforehand, outside the timing);
//  2. the H.264 depacketizer on a 20 Mbit/s, 60 frame/s stream of FU-A packets
//     (about 35 packets of 1200 bytes per frame).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "rtc/H264RtpDepacketizer.h"
#include "rtc/Rtp.h"
#include "rtc/Track.h"
#include "rtc/impl/MediaTransport.h"
#include "rtc/impl/SrtpSession.h"

using namespace rtc;
using Clock = std::chrono::steady_clock;

namespace {

// Size of each RTP packet before protection; the Gbit/s figures count these bytes, not the SRTP
// overhead added on the wire.
constexpr size_t kPacketSize = 1200;

// Returns packets per second over the receive loops only. The sender's output callback copies each
// protected datagram into wire, and the receiver then replays that list.
double benchTransport(unsigned long profile, const char* name) {
  std::vector<std::vector<uint8_t>> wire;
  impl::MediaTransport sender([&](const uint8_t* d, size_t n) {
    wire.emplace_back(d, d + n);
    return true;
  });
  size_t delivered = 0;
  impl::MediaTransport receiver([](const uint8_t*, size_t) { return true; });
  std::vector<uint8_t> keys(impl::SrtpSession::keyingMaterialSize(profile));
  // Both ends get the same bytes 1, 2, 3, ... (wrapping after 255), so what the sender protects
  // the receiver can unprotect.
  std::iota(keys.begin(), keys.end(), uint8_t{1});
  Description::Video section("v", Description::Direction::SendOnly);
  section.addH264Codec(96);
  auto out = sender.createTrack(section);
  section.setDirection(Description::Direction::RecvOnly);
  // The same section, switched to RecvOnly, gives the receiver a track for payload type 96 to
  // route the packets to.
  auto in = receiver.createTrack(section);
  in->setMediaHandler(std::make_shared<MediaHandler>());
  // delivered counts the messages that reach the end of the chain; it is checked against the
  // packet count after the run.
  in->onMessage([&](message_ptr) { ++delivered; });
  sender.start(profile, keys, true);
  receiver.start(profile, keys, false);

  // 10 batches of 20000 give 200000 timed packets, while wire holds at most one batch of protected
  // copies at a time.
  constexpr int kBatch = 20000, kBatches = 10;
  // Wraps at 65536, three times over the 200000 packets, always in sending order.
  uint16_t seq = 0;
  double seconds = 0;
  size_t packets = 0;
  for (int b = 0; b < kBatches; ++b) {
    wire.clear();
    wire.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      auto packet = make_message(kPacketSize);
      // A fixed SSRC and payload type 96 send every packet to the one track.
      writeRtpHeader(packet->data(), false, 96, seq++, 0, 0x1234);
      out->send(packet);
    }
    // Protection happened inside out->send above, so this timed span covers only the receive path.
    const auto start = Clock::now();
    for (const auto& datagram : wire) receiver.receive(datagram.data(), datagram.size());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    packets += wire.size();
  }
  if (delivered != packets) std::printf("  (only %zu of %zu delivered)\n", delivered, packets);
  // Example: 200000 packets in 0.1 s give 2e6 packets/s, 2e6 * 1200 * 8 / 1e9 = 19.2 Gbit/s and
  // 0.5 us per packet.
  const double rate = double(packets) / seconds;
  std::printf("%-44s %10.0f packets/s  %7.2f Gbit/s  %6.2f us/packet\n", name, rate,
              rate * kPacketSize * 8 / 1e9, 1e6 / rate);
  return rate;
}

// libsrtp alone on the same packets, to tell the layer's own cost from the crypto.
void benchUnprotectOnly(unsigned long profile, const char* name) {
  std::vector<uint8_t> keys(impl::SrtpSession::keyingMaterialSize(profile));
  std::iota(keys.begin(), keys.end(), uint8_t{1});
  impl::SrtpSession sender(profile, keys, true), receiver(profile, keys, false);
  constexpr int kPackets = 100000;
  std::vector<std::vector<uint8_t>> wire(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    auto& packet = wire[i];
    // Room for kMaxOverhead lets protectRtp add its trailer in place; the buffer is then cut to
    // the length it returns.
    packet.resize(kPacketSize + impl::SrtpSession::kMaxOverhead);
    writeRtpHeader(reinterpret_cast<std::byte*>(packet.data()), false, 96, uint16_t(i), 0, 0x99);
    packet.resize(sender.protectRtp(packet.data(), kPacketSize));
  }
  const auto start = Clock::now();
  size_t ok = 0;
  // Unprotects in place and counts only the calls that return a positive length.
  for (auto& packet : wire) ok += receiver.unprotectRtp(packet.data(), packet.size()) > 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok != wire.size()) std::printf("  (only %zu of %zu verified)\n", ok, wire.size());
  const double rate = double(wire.size()) / seconds;
  std::printf("%-44s %10.0f packets/s  %7.2f Gbit/s  %6.2f us/packet\n", name, rate,
              rate * kPacketSize * 8 / 1e9, 1e6 / rate);
}

void benchH264() {
  constexpr double kBitrate = 20e6, kFps = 60;
  // 20e6 / 8 / 60 = 41666 bytes per frame.
  const size_t frameBytes = size_t(kBitrate / 8 / kFps);
  // Payload per fragment after the RTP header and the two FU-A bytes. With a 12-byte header, as
  // the writes at offsets 12 and 13 assume, that is 1186 bytes: 36 packets per frame, the last
  // carrying 156 bytes.
  constexpr size_t kFragment = kPacketSize - kRtpHeaderSize - 2;
  constexpr int kFrames = 600;
  std::vector<message_ptr> packets;
  uint16_t seq = 0;
  for (int f = 0; f < kFrames; ++f) {
    // 1500 ticks of the 90 kHz RTP video clock is 1/60 s.
    const uint32_t ts = uint32_t(f * 1500);
    for (size_t offset = 0; offset < frameBytes; offset += kFragment) {
      const size_t size = std::min(kFragment, frameBytes - offset);
      const bool first = offset == 0, last = offset + size >= frameBytes;
      auto packet = make_message(kRtpHeaderSize + 2 + size);
      // The marker bit goes on the fragment that ends the frame.
      writeRtpHeader(packet->data(), last, 96, seq++, ts, 0x1234);
      // FU indicator: NRI 3, type 28 (FU-A).
      packet->at(12) = std::byte{0x7C};
      // FU header: start bit on the first fragment, end bit on the last, NAL type 1.
      packet->at(13) = std::byte((first ? 0x80 : 0) | (last ? 0x40 : 0) | 1);
      packets.push_back(packet);
    }
  }
  auto depacketizer = std::make_shared<H264RtpDepacketizer>();
  size_t frames = 0, bytes = 0;
  double seconds = 0;
  for (int round = 0; round < 5; ++round) {
    // Fresh copies: the depacketizer keeps the messages it is given.
    std::vector<message_ptr> input;
    input.reserve(packets.size());
    for (const auto& p : packets) input.push_back(std::make_shared<Message>(*p));
    // A new depacketizer each round, so a round starts with no partial frame left from the
    // previous one.
    depacketizer = std::make_shared<H264RtpDepacketizer>();
    const auto start = Clock::now();
    for (auto& p : input) {
      message_vector batch{std::move(p)};
      // After the call the batch holds whatever the depacketizer emits for this packet, and that
      // is counted as frames.
      depacketizer->incomingChain(batch, nullptr);
      for (const auto& frame : batch) {
        ++frames;
        bytes += frame->size();
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Five rounds of 600 frames times 36 packets, that is 108000 packets.
  const double rate = double(packets.size() * 5) / seconds;
  std::printf("%-44s %10.0f packets/s  %7.2f Gbit/s  %6.0fx real time (%zu frames)\n",
              "H.264 depacketizer, 20 Mbit/s FU-A stream", rate, double(bytes) * 8 / seconds / 1e9,
              double(frames) / seconds / kFps, frames);
}

}  // namespace

int main() {
  benchTransport(impl::SrtpSession::kAes128CmSha1_80,
                 "SRTP AES-CM/HMAC-SHA1-80 + routing + chain");
  benchTransport(impl::SrtpSession::kAeadAes128Gcm,
                 "SRTP AEAD-AES-128-GCM + routing + chain");
  benchUnprotectOnly(impl::SrtpSession::kAes128CmSha1_80,
                     "  libsrtp unprotect alone, AES-CM/SHA1-80");
  benchUnprotectOnly(impl::SrtpSession::kAeadAes128Gcm,
                     "  libsrtp unprotect alone, AEAD-GCM");
  benchH264();
  return 0;
}
