#pragma once
// Reassembles the packet records of the native media track into access units.
//
// Every packet carries one data or parity shard of one block of one unit. Shards are
// copied straight into the unit buffer; lost data shards are rebuilt with the Reed-Solomon
// codec; finished units are checked and handed out in frame-number order per stream.
// Units that stay incomplete past their hold time, units a later key unit makes useless
// and units that overflow the per-stream window are given up and reported in the result.
//
// The object has no lock: all calls on one depacketizer must be serialized by its owner.
// Callbacks run inside Push and Expire, on the caller's thread, and must not call back in.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/video/AccessUnit.h"
#include "common/video/NativeVideoPayload.h"

namespace zorvan::protocol {

struct DepacketizerConfig {
  uint32_t maxUnitPayload = 33554432;  // largest MVAU payload; a unit may be 64 bytes more
  uint16_t maxShardSize = 1400;
  uint8_t maxBlocks = 64;
  uint8_t releaseQueueCapacity = 4;  // units queued when no onUnit is given (0 counts as 1)
  uint8_t maxStreams = 32;           // 0 counts as 1
  // The host numbers its streams 0 to 31 (monitors, then application windows); a packet of
  // a higher stream id is refused before the stream table takes an entry for it, so that
  // ids the host makes up cannot fill the table before its real streams arrive.
  uint32_t maxStreamId = 31;
  uint8_t maxFramesPerStream = 16;   // units under reassembly per stream (0 counts as 1)
  uint16_t holdMs = 100;             // hold time of units other than video key units
  uint16_t keyHoldMs = 100;          // hold time of video key units
};

// Upper bound of the bytes all units under reassembly may hold together (unit buffers and
// parity buffers). A unit or block that would pass it is refused with kind Overflow.
inline constexpr size_t kUnitBufferBudgetBytes = size_t{256} << 20;

// An account of buffer bytes that several depacketizers may draw on together, so that the
// units under reassembly of all of them stay within one bound. Buffers kept for reuse are
// charged too, but give way: a unit's reservation counts only the bytes of units, and a
// depacketizer that finds the account over its capacity (units and kept buffers together)
// gives back its kept buffers at its next call. A kept buffer of one depacketizer thus
// never costs another one's unit its room, and the excess lasts only until its holder
// runs again. Any thread.
class DepacketizerBudget {
 public:
  explicit DepacketizerBudget(size_t capacity) noexcept : capacity_(capacity) {}

  // Takes `bytes` for a unit or block; false, taking nothing, when the units' bytes would
  // pass capacity.
  bool TryReserve(size_t bytes) noexcept { return TryAdd(units_, bytes, 0); }
  // Gives back bytes taken by TryReserve.
  void Release(size_t bytes) noexcept { units_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Takes `bytes` for a kept buffer; false when units and kept buffers would pass capacity.
  bool TryKeep(size_t bytes) noexcept {
    return TryAdd(kept_, bytes, units_.load(std::memory_order_relaxed));
  }
  // Gives back bytes taken by TryKeep.
  void ReleaseKept(size_t bytes) noexcept { kept_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Units and kept buffers pass capacity: kept buffers should go.
  bool OverCommitted() const noexcept { return BytesInUse() > capacity_; }

  size_t Capacity() const noexcept { return capacity_; }
  // Bytes of units and kept buffers.
  size_t BytesInUse() const noexcept {
    return units_.load(std::memory_order_relaxed) + kept_.load(std::memory_order_relaxed);
  }
  size_t KeptBytes() const noexcept { return kept_.load(std::memory_order_relaxed); }

  DepacketizerBudget(const DepacketizerBudget&) = delete;
  DepacketizerBudget& operator=(const DepacketizerBudget&) = delete;

 private:
  bool TryAdd(std::atomic<size_t>& account, size_t bytes, size_t others) noexcept {
    size_t used = account.load(std::memory_order_relaxed);
    do {
      if (others > capacity_ || used > capacity_ - others || bytes > capacity_ - others - used)
        return false;
    } while (!account.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }

  const size_t capacity_;
  std::atomic<size_t> units_{0};
  std::atomic<size_t> kept_{0};
};

// Unit buffers kept for reuse by one depacketizer once their units are given up, or handed
// out and left with their bytes (a unit callback that does not move the bytes out) or
// handed back with Recycle, so that new units are assembled in memory already touched
// instead of fresh pages. At most this many buffers and this many bytes of capacity; the
// largest are kept. Kept buffers are charged to the buffer budget by their capacity (see
// DepacketizerBudget: they never cost a unit its room), and all are dropped (and the
// charge given back) when the budget is over its capacity. The count covers the units one
// stream may hold under reassembly by default (DepacketizerConfig::maxFramesPerStream):
// under loss, incomplete units wait out their hold, and with fewer kept buffers the ones
// beyond went back to the allocator, which gave their pages back to the system each time.
inline constexpr size_t kMaxPooledUnitBuffers = 16;
inline constexpr size_t kMaxPooledUnitBytes = size_t{8} << 20;

// Reed-Solomon codecs kept for reuse, one per pair of shard counts. A host uses a few pairs;
// beyond this many, one cached codec is released to make room for the next.
inline constexpr size_t kMaxCachedCodecs = 64;

struct DepacketizerCallbacks {
  using UnitFn = void (*)(void* userData, CompletedAccessUnit* unit);

  void* userData = nullptr;
  // Receives each released unit; may move its contents out.
  UnitFn onUnit = nullptr;
  // Sees each unit right after it is reassembled and checked, before ordered release; may
  // change it.
  UnitFn onUnitCompleted = nullptr;
  // Told of each non-key video unit withheld because its stream needs a key unit; the unit
  // is dropped afterwards.
  UnitFn onMissingReference = nullptr;
  // Nonzero: non-key video units are released even while a key unit is needed.
  uint8_t appKeyframeRecovery = 0;
};

// Steady-clock nanoseconds. Tests inject their own.
using DepacketizerClock = std::function<int64_t()>;

class NativeVideoDepacketizer {
 public:
  // A new depacketizer with zeroed callbacks and empty tables; null when memory runs out.
  // Without a clock it reads std::chrono::steady_clock. `bufferBudget` bounds the bytes of
  // all units under reassembly.
  static NativeVideoDepacketizer* Create(const DepacketizerConfig& config,
                                         DepacketizerClock clock = {},
                                         size_t bufferBudget = kUnitBufferBudgetBytes) noexcept;
  // The same, drawing the bytes of its units under reassembly from `budget`, which it may
  // share with other depacketizers; null takes a private account of kUnitBufferBudgetBytes.
  // Bytes go back to the account as units leave and on Destroy.
  static NativeVideoDepacketizer* Create(const DepacketizerConfig& config, DepacketizerClock clock,
                                         std::shared_ptr<DepacketizerBudget> budget) noexcept;
  // Releases the codecs, the release queue and the stream table. Null is allowed.
  static void Destroy(NativeVideoDepacketizer* depacketizer) noexcept;

  // Files one packet record (the outer RTP payload). Never throws.
  static PushResult Push(NativeVideoDepacketizer* depacketizer, std::span<const std::byte> record,
                         const DepacketizerCallbacks& callbacks) noexcept;
  // Gives up at most one overdue item and reports it; nothing when nothing is due. A unit
  // that completes only here (its repair failed for want of memory on arrival) is released
  // here too, with kind Delivered.
  static std::optional<PushResult> Expire(NativeVideoDepacketizer* depacketizer,
                                          const DepacketizerCallbacks& callbacks) noexcept;
  // Milliseconds until Expire would act (rounded up), 0 when overdue, nothing when idle.
  static std::optional<uint32_t> NextDeadline(NativeVideoDepacketizer* depacketizer) noexcept;

  // Packet parsing and header checks, see NativeVideoPayload.h.
  static bool ParsePacket(std::span<const std::byte> record, ParsedNativePacket& out) noexcept {
    return protocol::ParsePacket(record, out);
  }
  static bool ValidatePacketHeader(const MvtmHeader& header, size_t recordSize) noexcept {
    return protocol::ValidatePacketHeader(header, recordSize);
  }

  // Diagnostics: units and blocks refused because the buffer budget was exhausted or memory
  // ran out; bytes the units under reassembly of this depacketizer hold (its own share of
  // the budget); units waiting in the release queue.
  static uint64_t RefusedForMemory(const NativeVideoDepacketizer* depacketizer) noexcept;
  static size_t BufferedBytes(const NativeVideoDepacketizer* depacketizer) noexcept;
  static size_t QueuedUnits(const NativeVideoDepacketizer* depacketizer) noexcept;
  // Unit buffers kept for reuse and their capacity in bytes (see kMaxPooledUnitBuffers);
  // the bytes are drawn from the buffer budget but are not part of BufferedBytes.
  static size_t PooledBuffers(const NativeVideoDepacketizer* depacketizer) noexcept;
  static size_t PooledBytes(const NativeVideoDepacketizer* depacketizer) noexcept;
  // Gives a unit buffer back for reuse, e.g. the bytes of a unit once decoded. Kept within
  // the bounds above, otherwise freed. Serialized with Push like every call.
  static void Recycle(NativeVideoDepacketizer* depacketizer,
                      std::vector<std::byte>&& buffer) noexcept;
  // Reed-Solomon codecs currently cached (at most kMaxCachedCodecs).
  static size_t CachedCodecs(const NativeVideoDepacketizer* depacketizer) noexcept;

  NativeVideoDepacketizer(const NativeVideoDepacketizer&) = delete;
  NativeVideoDepacketizer& operator=(const NativeVideoDepacketizer&) = delete;

 private:
  struct Impl;
  explicit NativeVideoDepacketizer(Impl* impl) : impl_(impl) {}
  ~NativeVideoDepacketizer();
  Impl* impl_;
};

// Owning pointer that destroys the depacketizer.
struct NativeVideoDepacketizerDeleter {
  void operator()(NativeVideoDepacketizer* depacketizer) const noexcept {
    NativeVideoDepacketizer::Destroy(depacketizer);
  }
};
using NativeVideoDepacketizerPtr =
    std::unique_ptr<NativeVideoDepacketizer, NativeVideoDepacketizerDeleter>;

// Sending-side state of a native track. The client creates and destroys it with its video
// track but sends nothing with it; the values are carried for the sender's use.
struct NativeVideoPacketizerConfig {
  uint16_t value1 = 1100;
  uint8_t value2 = 0;
  uint8_t value3 = 0;
  uint8_t value4 = 1;
  uint16_t value5 = 128;
  uint8_t value6 = 0;
};

class NativeVideoPacketizer {
 public:
  // Null when memory runs out.
  static NativeVideoPacketizer* Create(const NativeVideoPacketizerConfig& config) noexcept;
  // Releases its codecs. Null is allowed.
  static void Destroy(NativeVideoPacketizer* packetizer) noexcept;

  const NativeVideoPacketizerConfig& config() const { return config_; }
  uint64_t nextFrameNumber() const { return nextFrameNumber_; }
  uint32_t seed() const { return seed_; }

  NativeVideoPacketizer(const NativeVideoPacketizer&) = delete;
  NativeVideoPacketizer& operator=(const NativeVideoPacketizer&) = delete;

 private:
  struct Tables;
  NativeVideoPacketizer(const NativeVideoPacketizerConfig& config, Tables* tables);
  ~NativeVideoPacketizer();

  NativeVideoPacketizerConfig config_;
  Tables* tables_;  // codec cache and a second table keyed by 32-bit values
  uint64_t nextFrameNumber_ = 1;
  uint32_t seed_ = 0;
};

// Adds the losses of one Push or Expire answer to the process-wide frame-discard counters
// (expired, sequence gap, superseded by key unit, assembly window).
void CountAssemblyLosses(const PushResult& result);

}  // namespace zorvan::protocol
