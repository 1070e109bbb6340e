// Reassembly speed of the native depacketizer on a 1920x1080 60 fps stream at 20 Mbit/s:
// 1200-byte shards, one parity shard per ten data shards, with 0% and 3% random loss.
// Prints packets per second on one core and nanoseconds per packet, in processor time of
// the pushing thread (steadier than wall time on a busy machine; the wall-time median is
// printed beside it), with the goal at 3% loss.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "common/video/NativeVideoDepacketizer.h"
#include "support/NativePacketizer.h"

using namespace zorvan::protocol;
using zorvan::testing::NativePacket;
using zorvan::testing::NativePacketizer;
using zorvan::testing::NativePacketizerConfig;
using zorvan::testing::NativeUnit;
using zorvan::testing::NativeUnitAddress;

namespace {

constexpr int kFps = 60;
constexpr double kBitrate = 20e6;
constexpr int kFrames = 600;       // ten seconds of video
constexpr int kKeyInterval = 300;  // a key unit every five seconds
constexpr int64_t kFrameNs = 1'000'000'000 / kFps;
constexpr double kGoalPacketsPerSecondAtLoss = 4e6;  // 3% loss, units recycled

// Processor time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Frame {
  std::vector<NativePacket> packets;
};

std::vector<Frame> MakeStream() {
  NativePacketizerConfig config;
  config.shardSize = 1200;
  config.dataShardsPerBlock = 10;
  config.parityShardsPerBlock = 1;
  NativePacketizer packetizer(config);
  std::mt19937 random(20);
  const double mean = kBitrate / 8 / kFps;
  std::uniform_real_distribution<double> spread(0.7, 1.3);
  std::vector<Frame> frames;
  for (int i = 0; i < kFrames; ++i) {
    const bool key = i % kKeyInterval == 0;
    NativeUnit unit;
    unit.codec = 2;
    unit.flags = key ? AccessUnitFlags::Key : 0;
    unit.mediaTimeUs = uint64_t(i) * 16667;
    unit.payload.resize(static_cast<size_t>(mean * (key ? 4.0 : spread(random))));
    for (size_t b = 0; b < unit.payload.size(); b += 61) unit.payload[b] = std::byte(b ^ i);
    NativeUnitAddress address;
    address.frameNumber = uint64_t(i) + 1;
    frames.push_back({packetizer.Packetize(unit, address)});
  }
  return frames;
}

// What happens to a delivered unit's bytes.
enum class Bytes {
  LeftInUnit,       // the callback leaves them: the depacketizer keeps the buffer
  MovedOut,         // the callback takes them and frees them after use
  MovedOutRecycled  // the callback takes them and hands them back after use (Recycle)
};

struct Counts {
  uint64_t units = 0;
  uint64_t bytes = 0;
  bool moveOut = false;
  std::vector<std::vector<std::byte>> taken;  // moved out, in use until the call returns
};

// Returns the best processor-time rate in packets per second.
double Run(const std::vector<Frame>& stream, double lossRate, Bytes mode = Bytes::LeftInUnit,
           int trials = 7, double trialSeconds = 0.5) {
  // The loss pattern is fixed before timing.
  std::mt19937 random(1);
  std::bernoulli_distribution lose(lossRate);
  std::vector<std::vector<const NativePacket*>> sent(stream.size());
  uint64_t packets = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    for (const NativePacket& p : stream[i].packets) {
      if (!lose(random)) sent[i].push_back(&p);
    }
    packets += sent[i].size();
  }

  Counts counts;
  uint64_t lost = 0;
  int64_t now = 0;
  DepacketizerCallbacks callbacks;
  callbacks.userData = &counts;
  counts.moveOut = mode != Bytes::LeftInUnit;
  counts.taken.reserve(32);
  callbacks.onUnit = [](void* user, CompletedAccessUnit* unit) {
    auto* c = static_cast<Counts*>(user);
    ++c->units;
    c->bytes += unit->bytes.size();
    if (c->moveOut) c->taken.push_back(std::move(unit->bytes));
  };
  // After each call: the units' bytes have been used; they go back or are freed.
  auto finish = [&](NativeVideoDepacketizer* dp) {
    if (mode == Bytes::MovedOutRecycled) {
      for (auto& bytes : counts.taken) NativeVideoDepacketizer::Recycle(dp, std::move(bytes));
    }
    counts.taken.clear();
  };
  callbacks.appKeyframeRecovery = 1;

  // Several trials of at least half a second each; the best and the median are printed,
  // since a shared machine slows some trials down.
  std::vector<double> nsPerPacket;      // processor time
  std::vector<double> wallNsPerPacket;  // wall time
  int passes = 0;
  for (int trial = 0; trial < trials; ++trial) {
    uint64_t pushed = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    while (seconds < trialSeconds) {
      NativeVideoDepacketizer* dp =
          NativeVideoDepacketizer::Create(DepacketizerConfig{}, [&now] { return now; });
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ThreadCpuSeconds();
      for (const auto& frame : sent) {
        for (const NativePacket* p : frame) {
          const PushResult r = NativeVideoDepacketizer::Push(dp, p->bytes, callbacks);
          lost += r.loss.unitsLost;
          finish(dp);
        }
        now += kFrameNs;
        while (auto r = NativeVideoDepacketizer::Expire(dp, callbacks)) {
          lost += r->loss.unitsLost;
          finish(dp);
        }
      }
      const auto end = std::chrono::steady_clock::now();
      cpuSeconds += ThreadCpuSeconds() - cpuStart;
      NativeVideoDepacketizer::Destroy(dp);
      seconds += std::chrono::duration<double>(end - start).count();
      pushed += packets;
      ++passes;
    }
    nsPerPacket.push_back(cpuSeconds * 1e9 / pushed);
    wallNsPerPacket.push_back(seconds * 1e9 / pushed);
  }
  std::sort(nsPerPacket.begin(), nsPerPacket.end());
  std::sort(wallNsPerPacket.begin(), wallNsPerPacket.end());
  const double best = nsPerPacket.front();
  const double median = nsPerPacket[nsPerPacket.size() / 2];
  std::printf(
      "%s loss %4.1f%%: best %6.1f ns/packet = %8.0f packets/s per core; median %6.1f ns/packet = "
      "%8.0f packets/s (wall median %6.1f ns); per pass %llu packets, %.0f units delivered, %.0f "
      "given up\n",
      mode == Bytes::LeftInUnit ? "bytes left in unit:   "
      : mode == Bytes::MovedOut ? "bytes moved out:      "
                                : "moved out, recycled:  ",
      lossRate * 100, best, 1e9 / best, median, 1e9 / median,
      wallNsPerPacket[wallNsPerPacket.size() / 2], static_cast<unsigned long long>(packets),
      double(counts.units) / passes, double(lost) / passes);
  return 1e9 / best;
}

}  // namespace

// `--profile <loss> [seconds]`: one pass (or passes for that long) at that loss with
// recycled units, for a profiler.
int main(int argc, char** argv) {
  const std::vector<Frame> stream = MakeStream();
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--profile") {
    Run(stream, std::stod(argv[2]), Bytes::MovedOutRecycled, 1,
        argc == 4 ? std::stod(argv[3]) : 1e-9);
    return 0;
  }
  size_t packets = 0;
  for (const Frame& f : stream) packets += f.packets.size();
  std::printf("stream: %d frames of 1920x1080 at %d fps, %.0f Mbit/s, %zu packets (%.0f per s)\n",
              kFrames, kFps, kBitrate / 1e6, packets, double(packets) * kFps / kFrames);
  std::printf("default allocator settings:\n");
  Run(stream, 0.0);
  Run(stream, 0.03);
  // A receiver that moves each unit's bytes out to use them: freed after use, or handed
  // back to the depacketizer with Recycle.
  Run(stream, 0.03, Bytes::MovedOut);
  const double recycled = Run(stream, 0.03, Bytes::MovedOutRecycled);
  std::printf("goal at 3%% loss, units recycled: >= %.1f M packets/s per core: %.2f M, %s\n",
              kGoalPacketsPerSecondAtLoss / 1e6, recycled / 1e6,
              recycled >= kGoalPacketsPerSecondAtLoss ? "met" : "NOT MET");
  // The callback leaves each unit's bytes in place, so the depacketizer keeps the buffers for
  // its next units; the two settings should now give the same figures. Before it kept them,
  // glibc gave freed unit buffers back to the system with its default settings and the next
  // units took page faults (most visible with loss, when more units are held).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::printf("allocator keeping freed memory:\n");
  Run(stream, 0.0);
  Run(stream, 0.03);
  return 0;
}
