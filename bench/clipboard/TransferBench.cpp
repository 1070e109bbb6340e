// A 16 MiB clipboard item from one transfer engine to another over a link with a 20 ms
// round trip. The link runs on a simulated clock (records are delivered in order, 10 ms
// after they were sent), so the figure shows the protocol's time, one chunk in flight,
// without sleeping; the engines' own cost per chunk is measured on the real clock.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include "clipboard/TransferEngine.h"

namespace {

using zorvan::protocol::clipboard::Format;
using zorvan::protocol::clipboard::kChunkBytes;
using zorvan::protocol::clipboard::TransferEngine;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kOneWayMs = 10;  // 20 ms round trip
constexpr std::size_t kItemBytes = 16777216;
constexpr int kRounds = 5;

struct InFlight {
  std::uint64_t arrivalMs;
  int to;
  std::vector<std::byte> record;
};

}  // namespace

int main() {
  double bestCpuUs = 1e300;
  std::uint64_t simulatedMs = 0;
  std::size_t chunks = 0;
  for (int round = 0; round < kRounds; ++round) {
    TransferEngine engines[2];
    std::deque<InFlight> link;
    std::uint64_t nowMs = 1;
    std::size_t chunkCount = 0;
    std::size_t applied = 0;
    for (int side = 0; side < 2; ++side) {
      engines[side].send = [&, side](const std::vector<std::byte>& record) {
        link.push_back({nowMs + kOneWayMs, 1 - side, record});
        if (side == 0 && record.size() > 44) ++chunkCount;
        return true;
      };
      engines[side].apply = [&](Format, const std::vector<std::byte>& item) {
        applied = item.size();
        return true;
      };
      engines[side].Reset();
      engines[side].Activate(true);
      engines[side].Tick(nowMs);
    }
    engines[1].SetOddIds(true);
    engines[0].SendHello(false);
    engines[1].SendHello(false);
    auto deliverAll = [&] {
      while (!link.empty()) {
        InFlight next = std::move(link.front());
        link.pop_front();
        nowMs = std::max(nowMs, next.arrivalMs);
        engines[next.to].HandleRecord(next.record);
      }
    };
    deliverAll();
    const std::vector<std::byte> item(kItemBytes, std::byte{'x'});
    const std::uint64_t startMs = nowMs;
    const auto cpuStart = Clock::now();
    engines[0].Offer(Format::Text, item);
    deliverAll();
    const auto cpu = Clock::now() - cpuStart;
    if (applied != kItemBytes || engines[0].LastCompletedId() == 0) {
      std::fprintf(stderr, "transfer did not complete\n");
      return 1;
    }
    simulatedMs = nowMs - startMs;
    chunks = chunkCount;
    bestCpuUs = std::min(bestCpuUs, std::chrono::duration<double, std::micro>(cpu).count());
  }
  std::printf("16 MiB item, %zu chunks of %zu bytes, 20 ms round trip, one chunk in flight\n",
              chunks, kChunkBytes);
  std::printf("  transfer time: %.2f s (%.2f MiB/s)\n", simulatedMs / 1000.0,
              16.0 / (simulatedMs / 1000.0));
  std::printf("  engine cost (both ends, best of %d): %.0f us total, %.2f us per chunk\n",
              kRounds, bestCpuUs, bestCpuUs / double(chunks));
  return 0;
}
