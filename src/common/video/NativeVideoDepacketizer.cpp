#include "common/video/NativeVideoDepacketizer.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/video/FrameDiscardCounters.h"
#include "common/video/ReedSolomonCodec.h"

namespace zorvan::protocol {
namespace {

constexpr size_t kMaxShardsPerBlock = 255;
constexpr int64_t kNanosPerMilli = 1'000'000;

struct StreamKey {
  uint8_t kind;
  uint32_t id;
  auto operator<=>(const StreamKey&) const = default;
};

struct BlockAssembly {
  bool present = false;
  bool done = false;
  bool repaired = false;
  uint32_t offset = 0;
  uint16_t dataShards = 0;
  uint16_t parityShards = 0;
  std::bitset<kMaxShardsPerBlock> dataPresent;
  std::bitset<kMaxShardsPerBlock> dataSeen;
  std::bitset<kMaxShardsPerBlock> parityPresent;
  std::vector<uint8_t> parityBytes;
  uint16_t dataPresentCount = 0;
  uint16_t parityReceivedCount = 0;
  uint16_t dataReceivedCount = 0;
};

struct FrameAssembly {
  MvtmHeader header{};
  std::vector<std::byte> unitBytes;
  std::vector<BlockAssembly> blocks;
  uint8_t blocksDone = 0;
  uint8_t highestBlockIndex = 0;
  bool fecRepaired = false;
  bool completed = false;
  // A block had the shards for a repair that did not finish (memory ran out): only then can
  // another attempt, without new packets, change anything.
  bool repairOutstanding = false;
  std::optional<CompletedAccessUnit> unit;
  int64_t firstPacketTime = 0;
  int64_t lastPacketTime = 0;
  size_t budgetBytes = 0;  // unit and parity buffers charged to the byte budget
};

struct StreamAssembly {
  uint32_t generation = 0;
  uint64_t lastReleased = 0;
  std::map<uint64_t, FrameAssembly> frames;
  bool keyFrameNeeded = false;
  // No unit under reassembly reaches its hold before this moment (steady-clock ns): a lower
  // bound, lowered as units arrive and made exact whenever the units are checked.
  int64_t holdCheckAt = std::numeric_limits<int64_t>::max();
};

using FrameMap = std::map<uint64_t, FrameAssembly>;

bool IsVideo(uint8_t kind) {
  return kind == kMediaKindVideo;
}

// True when frame `number` does not directly follow `lastReleased` (and something was
// released or given up before it). Written so that no sum can wrap.
bool GapBefore(uint64_t number, uint64_t lastReleased) {
  return lastReleased != 0 && number - 1 > lastReleased;
}

// A record is one datagram: no more of it than this is fetched ahead of use.
constexpr size_t kRecordPrefetchBytes = 2048;
constexpr uintptr_t kCacheLineBytes = 64;

// Asks the processor for every cache line of `record` after its first, which the header
// check reads at once. The shard bytes are read last, when they are copied into their
// unit; fetched now, they arrive while the header is checked and the unit looked up
// instead of one line after another during the copy. A record still in the cache, as it
// is right after it was received, costs about twenty prefetch instructions more.
void PrefetchRecord(std::span<const std::byte> record) {
  const size_t size = std::min(record.size(), kRecordPrefetchBytes);
  if (size == 0) return;
  const auto start = reinterpret_cast<uintptr_t>(record.data());
  const uintptr_t last = start + size - 1;
  for (uintptr_t line = (start & ~(kCacheLineBytes - 1)) + kCacheLineBytes; line <= last;
       line += kCacheLineBytes) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

bool ReachedHold(int64_t now, int64_t since, int64_t holdNs) {
  return now - since >= holdNs;
}

// Frame-discard rows of the loss reasons (entry 0, None, has no row).
constexpr uint32_t kLossRows[kAssemblyLossReasonCount] = {
    kFrameDiscardReasonCount, FrameDiscardReason::ClientAuAssemblyExpired,
    FrameDiscardReason::ClientAuSequenceGap, FrameDiscardReason::ClientAuSupersededByKeyUnit,
    FrameDiscardReason::ClientAuAssemblyWindow};

void CountLosses(const AssemblyLossSummary& loss) {
  for (size_t reason = 1; reason < kAssemblyLossReasonCount; ++reason) {
    if (loss.lostByReason[reason] != 0)
      CountFrameDiscard(kLossRows[reason], loss.lostByReason[reason]);
  }
}

}  // namespace

struct NativeVideoDepacketizer::Impl {
  DepacketizerCallbacks callbacks;
  DepacketizerConfig config;
  std::map<StreamKey, StreamAssembly> streams;
  std::deque<CompletedAccessUnit> releaseQueue;
  std::unordered_map<uint32_t, ReedSolomonCodec*> codecs;
  DepacketizerClock clock;
  std::shared_ptr<DepacketizerBudget> budget;  // never null once created
  size_t bufferedBytes = 0;                    // this depacketizer's share of the budget
  uint64_t refusedForMemory = 0;
  // Spare unit buffers, largest first; their contents are stale.
  std::vector<std::vector<std::byte>> pool;
  size_t pooledBytes = 0;  // capacity of the buffers in `pool`

  ~Impl() {
    for (auto& [key, codec] : codecs) ReedSolomonCodec::Release(codec);
    codecs.clear();
    // The units still under reassembly go with the streams, the kept buffers with the pool.
    if (budget) {
      budget->Release(bufferedBytes);
      budget->ReleaseKept(pooledBytes);
    }
  }

  int64_t Now() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t HoldTime(const FrameAssembly& frame) const {
    const bool videoKey =
        IsVideo(frame.header.kind) && (frame.header.flags & NativeShardFlags::KeyUnit);
    return int64_t{videoKey ? config.keyHoldMs : config.holdMs} * kNanosPerMilli;
  }

  FrameMap::iterator RemoveFrame(StreamAssembly& stream, FrameMap::iterator it) {
    Uncharge(it->second.budgetBytes);
    FrameAssembly& frame = it->second;
    Recycle(std::move(frame.unit ? frame.unit->bytes : frame.unitBytes));
    return stream.frames.erase(it);
  }

  // Keeps a unit buffer for reuse within the pool's bounds and the budget (a kept buffer
  // is charged to it by its capacity); the smallest goes first.
  void Recycle(std::vector<std::byte>&& buffer) noexcept {
    std::vector<std::byte> taken = std::move(buffer);
    const size_t capacity = taken.capacity();
    if (capacity == 0 || capacity > kMaxPooledUnitBytes) return;
    while (!pool.empty() && (pool.size() >= kMaxPooledUnitBuffers ||
                             pooledBytes + capacity > kMaxPooledUnitBytes)) {
      if (pool.back().capacity() >= capacity) return;  // the kept ones are all larger
      Unpool(pool.size() - 1);
    }
    if (!budget->TryKeep(capacity)) return;
    auto at = std::find_if(pool.begin(), pool.end(), [&](const std::vector<std::byte>& b) {
      return b.capacity() < capacity;
    });
    try {
      pool.insert(at, std::move(taken));
    } catch (...) {
      budget->ReleaseKept(capacity);
      return;  // not kept: freed with `taken`
    }
    pooledBytes += capacity;
  }

  // Takes kept buffer `i` out of the pool and its charge off the budget.
  std::vector<std::byte> Unpool(size_t i) noexcept {
    std::vector<std::byte> buffer = std::move(pool[i]);
    pool.erase(pool.begin() + static_cast<ptrdiff_t>(i));
    pooledBytes -= buffer.capacity();
    budget->ReleaseKept(buffer.capacity());
    return buffer;
  }

  // The smallest kept buffer that holds `size` bytes, out of the pool and resized (its
  // contents are stale: every shard written into it clears its own tail); empty when none
  // does.
  std::vector<std::byte> TakeKept(size_t size) {
    if (size == 0) return {};
    for (size_t i = pool.size(); i-- > 0;) {
      if (pool[i].capacity() < size) continue;
      std::vector<std::byte> buffer = Unpool(i);
      buffer.resize(size);
      return buffer;
    }
    return {};
  }

  void DropPool() noexcept {
    budget->ReleaseKept(pooledBytes);
    pool.clear();
    pooledBytes = 0;
  }

  void DropAllFrames(StreamAssembly& stream) {
    for (auto it = stream.frames.begin(); it != stream.frames.end();) it = RemoveFrame(stream, it);
  }

  // Charges `bytes` to the buffer budget; false (and counted) when it would pass it. Kept
  // buffers never stand in a unit's way: they go back once the budget is over capacity.
  bool Charge(size_t bytes) {
    if (!budget->TryReserve(bytes)) {
      DropPool();  // memory is short
      ++refusedForMemory;
      return false;
    }
    bufferedBytes += bytes;
    ShedPoolIfOverCommitted();
    return true;
  }

  // Gives the kept buffers back while units and kept buffers (of every depacketizer on
  // the budget) pass its capacity.
  void ShedPoolIfOverCommitted() noexcept {
    if (!pool.empty() && budget->OverCommitted()) DropPool();
  }

  void Uncharge(size_t bytes) {
    bufferedBytes -= bytes;
    budget->Release(bytes);
  }

  static ShardTally TallyShards(const FrameAssembly& frame) {
    ShardTally tally;
    for (const BlockAssembly& block : frame.blocks) {
      if (!block.present) continue;
      tally.dataShards += block.dataShards;
      tally.dataShardsReceived += block.dataReceivedCount;
      tally.parityShards += block.parityShards;
      tally.parityShardsReceived += block.parityReceivedCount;
      if (block.repaired) ++tally.blocksRepaired;
    }
    return tally;
  }

  ReedSolomonCodec* CodecFor(uint16_t dataShards, uint16_t parityShards) {
    const uint32_t key = uint32_t{dataShards} << 16 | parityShards;
    if (auto it = codecs.find(key); it != codecs.end()) return it->second;
    // Every pair of shard counts has its own codec; a peer that cycles through all of them
    // must not make the cache hold them all (some 500 MB).
    if (codecs.size() >= kMaxCachedCodecs) {
      ReedSolomonCodec::Release(codecs.begin()->second);
      codecs.erase(codecs.begin());
    }
    ReedSolomonCodec* codec = ReedSolomonCodec::Create(dataShards, parityShards);
    if (codec == nullptr) return nullptr;
    try {
      codecs.emplace(key, codec);
    } catch (...) {
      ReedSolomonCodec::Release(codec);
      throw;
    }
    return codec;
  }

  bool RecoverBlock(FrameAssembly& frame, BlockAssembly& block) {
    if (block.done) return true;
    if (block.dataPresentCount != block.dataShards) {
      if (block.parityReceivedCount + block.dataPresentCount < block.dataShards) return false;
      // Cleared only by a later pass over the whole unit (TryCompleteFrame).
      frame.repairOutstanding = true;
      const size_t shardSize = frame.header.shard_size;
      // The unit buffer is rounded up to whole shards and every block starts on a shard
      // boundary, so this holds for every block that was set up; checked all the same.
      if (size_t{block.offset} + size_t{block.dataShards} * shardSize > frame.unitBytes.size()) {
        return false;
      }
      ReedSolomonCodec* codec = CodecFor(block.dataShards, block.parityShards);
      if (codec == nullptr) return false;
      uint8_t* shards[kMaxShardsPerBlock];
      uint8_t missing[kMaxShardsPerBlock];
      auto* unit = reinterpret_cast<uint8_t*>(frame.unitBytes.data()) + block.offset;
      for (size_t i = 0; i < block.dataShards; ++i) {
        shards[i] = unit + i * shardSize;
        missing[i] = block.dataPresent[i] ? 0 : 1;
      }
      // Enough shards are present only when parity arrived, so its buffer exists.
      if (block.parityBytes.size() < size_t{block.parityShards} * shardSize) return false;
      for (size_t j = 0; j < block.parityShards; ++j) {
        shards[block.dataShards + j] = block.parityBytes.data() + j * shardSize;
        missing[block.dataShards + j] = block.parityPresent[j] ? 0 : 1;
      }
      const int total = block.dataShards + block.parityShards;
      if (ReedSolomonCodec::Decode(codec, shards, missing, total, static_cast<int>(shardSize)) !=
          0) {
        return false;
      }
      for (size_t i = 0; i < block.dataShards; ++i) block.dataPresent[i] = true;
      block.dataPresentCount = block.dataShards;
      block.repaired = true;
      frame.fecRepaired = true;
    }
    block.done = true;
    ++frame.blocksDone;
    return true;
  }

  // Whether the unit is complete now; `invalid` tells that its unit header failed.
  bool CompleteAccessUnit(FrameAssembly& frame, bool& invalid) {
    invalid = false;
    if (frame.completed) return false;
    if (frame.blocksDone != frame.blocks.size()) return false;
    const uint64_t unitSize = frame.header.unit_size;
    const uint64_t shardSize = frame.header.shard_size;
    uint64_t tiled = 0;
    for (const BlockAssembly& block : frame.blocks) {
      if (!block.present || !block.done || block.offset != tiled) return false;
      tiled = std::min(tiled + block.dataShards * shardSize, unitSize);
    }
    if (tiled != unitSize) return false;
    frame.unitBytes.resize(unitSize);
    MvauHeader mvau{};
    if (!CheckMvauHeader(frame.unitBytes, frame.header.kind, config.maxUnitPayload, &mvau)) {
      invalid = true;
      return false;
    }
    CompletedAccessUnit unit;
    unit.kind = static_cast<MediaKind>(frame.header.kind);
    unit.codec = mvau.codec;
    unit.flags = mvau.flags & AccessUnitFlags::kCarriedMask;
    unit.streamId = frame.header.stream_id;
    unit.generation = frame.header.generation;
    unit.frameNumber = frame.header.frame_number;
    unit.pts = mvau.pts;
    unit.mediaTimeUs = mvau.media_time_us;
    unit.hostTimeUs = mvau.host_time_us;
    unit.metadata12 = mvau.metadata12;
    unit.metadata13 = mvau.metadata13;
    unit.encoderBackend = mvau.encoder_backend;
    unit.conversionPath = mvau.conversion_path;
    unit.videoMetadata3 = mvau.video_metadata3;
    unit.videoMetadata4 = mvau.video_metadata4;
    unit.videoMetadata5 = mvau.video_metadata5;
    unit.videoMetadata6 = mvau.video_metadata6;
    unit.fecRepaired = frame.fecRepaired;
    const ShardTally tally = TallyShards(frame);
    unit.dataShards = tally.dataShards;
    unit.dataShardsReceived = tally.dataShardsReceived;
    unit.parityShards = tally.parityShards;
    unit.parityShardsReceived = tally.parityShardsReceived;
    unit.blocksRepaired = tally.blocksRepaired;
    unit.payloadOffset = mvau.header_size;
    unit.bytes = std::move(frame.unitBytes);
    if (callbacks.onUnitCompleted != nullptr) callbacks.onUnitCompleted(callbacks.userData, &unit);
    frame.unit = std::move(unit);
    frame.completed = true;
    return true;
  }

  bool TryCompleteFrame(FrameAssembly& frame) {
    if (frame.completed) return true;
    frame.repairOutstanding = false;
    for (BlockAssembly& block : frame.blocks) {
      if (block.present) RecoverBlock(frame, block);
    }
    bool invalid = false;
    return CompleteAccessUnit(frame, invalid) && !invalid;
  }

  // Takes completed units out in frame-number order; true when at least one left.
  bool ReleaseFrames(StreamAssembly& stream, bool video, bool& overflow) {
    bool taken = false;
    while (!stream.frames.empty()) {
      auto first = stream.frames.begin();
      if (GapBefore(first->first, stream.lastReleased) || !first->second.completed) break;
      CompletedAccessUnit unit = std::move(*first->second.unit);
      RemoveFrame(stream, first);
      stream.lastReleased = unit.frameNumber;
      taken = true;
      const bool keyOrRecovery = unit.IsKeyOrRecovery();
      if (video) {
        if (keyOrRecovery) {
          stream.keyFrameNeeded = false;
        } else if (stream.keyFrameNeeded && callbacks.appKeyframeRecovery == 0) {
          if (callbacks.onMissingReference != nullptr) {
            callbacks.onMissingReference(callbacks.userData, &unit);
          }
          Recycle(std::move(unit.bytes));
          continue;
        }
      }
      if (callbacks.onUnit != nullptr) {
        callbacks.onUnit(callbacks.userData, &unit);
        Recycle(std::move(unit.bytes));  // unless the callback took them
        continue;
      }
      const size_t capacity = std::max<size_t>(config.releaseQueueCapacity, 1);
      if (releaseQueue.size() < capacity) {
        releaseQueue.push_back(std::move(unit));
        continue;
      }
      overflow = true;
      if (video && keyOrRecovery) {
        std::erase_if(releaseQueue, [&](const CompletedAccessUnit& queued) {
          return queued.kind == unit.kind && queued.streamId == unit.streamId;
        });
        if (releaseQueue.size() < capacity) {
          releaseQueue.push_back(std::move(unit));
          continue;
        }
      }
      if (video) stream.keyFrameNeeded = true;
      Recycle(std::move(unit.bytes));
    }
    return taken;
  }

  PushResult Push(std::span<const std::byte> record, const DepacketizerCallbacks& cb);
  void PushParsed(const MvtmHeader& h, const std::byte* shard, PushResult& result,
                  AssemblyLossSummary& loss);
  std::optional<PushResult> Expire(const DepacketizerCallbacks& cb);
  std::optional<uint32_t> NextDeadline() const;
};

PushResult NativeVideoDepacketizer::Impl::Push(std::span<const std::byte> record,
                                               const DepacketizerCallbacks& cb) {
  PrefetchRecord(record);
  PushResult result;
  result.kind = PushResultKind::Invalid;
  MvtmHeader header{};
  size_t shardOffset = 0;
  static constexpr std::byte kMvtm[4] = {std::byte{'M'}, std::byte{'V'}, std::byte{'T'},
                                         std::byte{'M'}};
  if (record.size() >= 4 && std::memcmp(record.data(), kMvtm, 4) == 0) {
    if (!ReadMvtmRecord(record, header)) return result;
    shardOffset = header.header_size;
  } else {
    ParsedNativePacket parsed;
    if (!ParsePacket(record, parsed)) return result;
    header = parsed.header;
    shardOffset = parsed.header_size;
  }
  callbacks = cb;
  result.streamId = header.stream_id;
  result.generation = header.generation;
  result.loss.unit = header.frame_number;

  AssemblyLossSummary loss;
  try {
    PushParsed(header, record.data() + shardOffset, result, loss);
  } catch (const std::bad_alloc&) {
    ++refusedForMemory;
    result.kind = PushResultKind::Overflow;
    result.keyFrameNeeded = IsVideo(header.kind);
  } catch (...) {
    result.kind = PushResultKind::Invalid;
    result.keyFrameNeeded = IsVideo(header.kind);
  }
  // Units given up in this call are counted as discards even when the answer is about the
  // packet itself (a duplicate, a refused packet) and so does not carry them.
  if (result.kind != PushResultKind::Lost && loss.unitsLost != 0) CountLosses(loss);
  return result;
}

void NativeVideoDepacketizer::Impl::PushParsed(const MvtmHeader& h, const std::byte* shard,
                                               PushResult& result, AssemblyLossSummary& loss) {
  const bool video = IsVideo(h.kind);
  const uint32_t shardSize = h.shard_size;
  const uint64_t frameNumber = h.frame_number;

  // Limits. A block must start on a shard boundary: the blocks of a unit tile it in whole
  // shards, and recovery writes whole shards into the unit buffer.
  if (uint64_t{h.unit_size} > uint64_t{config.maxUnitPayload} + 64 ||
      shardSize > config.maxShardSize || h.block_count > config.maxBlocks ||
      h.block_offset % shardSize != 0) {
    return;
  }

  const StreamKey key{h.kind, h.stream_id};
  auto streamIt = streams.find(key);
  if (streamIt == streams.end()) {
    if (h.stream_id > config.maxStreamId) return;
    if (streams.size() >= std::max<size_t>(config.maxStreams, 1)) return;
    streamIt = streams.emplace(key, StreamAssembly{}).first;
  }
  StreamAssembly& stream = streamIt->second;

  // Generation.
  if (stream.generation != 0 && h.generation < stream.generation) {
    result.kind = PushResultKind::Stale;
    return;
  }
  bool newGeneration = false;
  if (h.generation > stream.generation) {
    stream.generation = h.generation;
    stream.lastReleased = 0;
    DropAllFrames(stream);
    stream.keyFrameNeeded = video;
    newGeneration = true;
  }

  // Units two or more numbers behind the newest get a chance to complete from parity.
  if (stream.frames.size() >= 3) {
    const uint64_t highest = stream.frames.rbegin()->first;
    for (auto& [number, frame] : stream.frames) {
      if (highest < 2 || number > highest - 2) break;
      // Every packet tries the repair of its own block at once; only a repair that could not
      // finish then is worth another try here.
      if (!frame.completed && frame.repairOutstanding) TryCompleteFrame(frame);
    }
  }

  const int64_t now = Now();

  // A gap before the first unit, once that unit has waited its hold.
  if (!stream.frames.empty()) {
    const auto& [first, frame] = *stream.frames.begin();
    if (GapBefore(first, stream.lastReleased) &&
        ReachedHold(now, frame.firstPacketTime, HoldTime(frame))) {
      loss.Add(stream.lastReleased + 1, AssemblyLossReason::SequenceGap, {},
               first - stream.lastReleased - 1, false);
      stream.lastReleased = first - 1;
    }
  }

  // Units idle past their hold (none before holdCheckAt).
  if (now >= stream.holdCheckAt) {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (auto it = stream.frames.begin(); it != stream.frames.end();) {
      FrameAssembly& frame = it->second;
      const int64_t hold = HoldTime(frame);
      if (frame.completed || !ReachedHold(now, frame.lastPacketTime, hold) ||
          TryCompleteFrame(frame)) {
        if (!frame.completed) next = std::min(next, frame.lastPacketTime + hold);
        ++it;
        continue;
      }
      loss.Add(it->first, AssemblyLossReason::Expired, TallyShards(frame), 1, false);
      stream.lastReleased = std::max(stream.lastReleased, it->first);
      it = RemoveFrame(stream, it);
    }
    stream.holdCheckAt = next;
  }

  if (loss.unitsLost != 0 && video) {
    stream.keyFrameNeeded = true;
    result.keyFrameNeeded = true;
  }

  // A unit already released or given up.
  if (frameNumber <= stream.lastReleased) {
    if (loss.unitsLost != 0) {
      result.kind = PushResultKind::Lost;
      loss.CopyTo(result);
    } else {
      result.kind = PushResultKind::Stale;
    }
    return;
  }

  // A packet that disagrees with its unit costs the whole unit.
  auto refuseUnit = [&](FrameMap::iterator it) {
    RemoveFrame(stream, it);
    result.kind = PushResultKind::Invalid;
    stream.keyFrameNeeded = video;
    result.keyFrameNeeded = video;
  };
  auto refuseForMemory = [&] {
    result.kind = PushResultKind::Overflow;
    result.keyFrameNeeded = video;
  };

  auto frameIt = stream.frames.find(frameNumber);
  if (frameIt != stream.frames.end()) {
    const MvtmHeader& fh = frameIt->second.header;
    if (fh.kind != h.kind || fh.stream_id != h.stream_id || fh.generation != h.generation ||
        fh.frame_number != h.frame_number || fh.unit_size != h.unit_size ||
        fh.shard_size != h.shard_size || fh.block_count != h.block_count ||
        (fh.flags & NativeShardFlags::kUnitMask) != (h.flags & NativeShardFlags::kUnitMask)) {
      refuseUnit(frameIt);
      return;
    }
  } else {
    const size_t bufferSize = (size_t{h.unit_size} + shardSize - 1) / shardSize * shardSize;
    // A kept buffer that holds the unit is taken before the charge: its room passes to the
    // unit instead of being given up when the budget is short.
    std::vector<std::byte> kept = TakeKept(bufferSize);
    if (!Charge(bufferSize)) {
      refuseForMemory();
      return;
    }
    try {
      FrameAssembly frame;
      frame.header = h;
      frame.unitBytes = kept.empty() ? std::vector<std::byte>(bufferSize) : std::move(kept);
      frame.blocks.resize(h.block_count);
      frame.firstPacketTime = now;
      frame.lastPacketTime = now;
      frame.budgetBytes = bufferSize;
      frameIt = stream.frames.emplace(frameNumber, std::move(frame)).first;
      stream.holdCheckAt = std::min(stream.holdCheckAt, now + HoldTime(frameIt->second));
    } catch (...) {
      Uncharge(bufferSize);
      throw;
    }
  }
  FrameAssembly& frame = frameIt->second;

  // Block.
  BlockAssembly& block = frame.blocks[h.block_index];
  const uint8_t previousHighest = frame.highestBlockIndex;
  if (!block.present) {
    if (uint64_t{h.data_shards - 1u} * shardSize + h.block_offset >= h.unit_size) {
      refuseUnit(frameIt);
      return;
    }
    block.present = true;
    block.offset = h.block_offset;
    block.dataShards = h.data_shards;
    block.parityShards = h.parity_shards;
  } else if (block.offset != h.block_offset || block.dataShards != h.data_shards ||
             block.parityShards != h.parity_shards) {
    refuseUnit(frameIt);
    return;
  }
  frame.highestBlockIndex = std::max(previousHighest, h.block_index);

  // Shard.
  const size_t payloadSize = h.payload_size;
  if (h.shard_index < h.data_shards) {
    const size_t i = h.shard_index;
    if (!block.dataSeen[i]) {
      block.dataSeen[i] = true;
      ++block.dataReceivedCount;
    }
    if (block.dataPresent[i]) {
      result.kind = PushResultKind::Duplicate;
      return;
    }
    const size_t at = size_t{block.offset} + i * shardSize;
    if (at + payloadSize > frame.unitBytes.size()) {  // cannot happen for a set-up block
      refuseUnit(frameIt);
      return;
    }
    std::memcpy(frame.unitBytes.data() + at, shard, payloadSize);
    // A reused buffer holds old bytes: the rest of the shard is zero, as the sender's.
    const size_t shardEnd = std::min<size_t>(at + shardSize, frame.unitBytes.size());
    if (shardEnd > at + payloadSize) {
      std::memset(frame.unitBytes.data() + at + payloadSize, 0, shardEnd - at - payloadSize);
    }
    block.dataPresent[i] = true;
    ++block.dataPresentCount;
  } else {
    const size_t j = h.shard_index - h.data_shards;
    if (block.parityPresent[j]) {
      result.kind = PushResultKind::Duplicate;
      return;
    }
    // Parity is kept only while the block may still need it; its buffer is made on the first
    // parity shard that arrives before the block is done.
    if (!block.done) {
      if (block.parityBytes.empty()) {
        const size_t parityBytes = size_t{block.parityShards} * shardSize;
        if (!Charge(parityBytes)) {
          refuseForMemory();
          return;
        }
        try {
          block.parityBytes.assign(parityBytes, 0);
        } catch (...) {
          Uncharge(parityBytes);
          throw;
        }
        frame.budgetBytes += parityBytes;
      }
      std::memcpy(block.parityBytes.data() + j * shardSize, shard, payloadSize);
    }
    block.parityPresent[j] = true;
    ++block.parityReceivedCount;
  }

  // Recovery and completion.
  frame.lastPacketTime = now;
  RecoverBlock(frame, block);
  if (h.block_index > previousHighest) {
    for (size_t b = 0; b < h.block_index; ++b) {
      if (frame.blocks[b].present) RecoverBlock(frame, frame.blocks[b]);
    }
  }
  bool invalid = false;
  const bool completed = CompleteAccessUnit(frame, invalid);
  if (invalid) {
    refuseUnit(frameIt);
    return;
  }

  // A key or recovery unit makes every older unit useless.
  if (completed && video && frame.unit->IsKeyOrRecovery()) {
    uint64_t next =
        stream.lastReleased != 0 ? stream.lastReleased + 1 : stream.frames.begin()->first;
    for (auto it = stream.frames.begin(); it != stream.frames.end() && it->first < frameNumber;) {
      if (it->first > next) {
        loss.Add(next, AssemblyLossReason::SequenceGap, {}, it->first - next, false);
      }
      loss.Add(it->first, AssemblyLossReason::SupersededByKey, TallyShards(it->second), 1,
               it->second.completed);
      next = it->first + 1;
      it = RemoveFrame(stream, it);
    }
    if (next < frameNumber) {
      loss.Add(next, AssemblyLossReason::SequenceGap, {}, frameNumber - next, false);
    }
    stream.lastReleased = frameNumber - 1;
  }

  // Ordered release.
  bool overflow = false;
  const bool released = ReleaseFrames(stream, video, overflow);
  if (overflow) {
    result.kind = PushResultKind::Overflow;
    result.keyFrameNeeded = video && stream.keyFrameNeeded;
    return;
  }

  // Window.
  const size_t window = std::max<size_t>(config.maxFramesPerStream, 1);
  while (stream.frames.size() > window) {
    auto first = stream.frames.begin();
    if (GapBefore(first->first, stream.lastReleased)) {
      loss.Add(stream.lastReleased + 1, AssemblyLossReason::SequenceGap, {},
               first->first - stream.lastReleased - 1, false);
      stream.lastReleased = first->first - 1;
    } else {
      loss.Add(first->first, AssemblyLossReason::WindowOverflow, TallyShards(first->second), 1,
               first->second.completed);
      stream.lastReleased = std::max(stream.lastReleased, first->first);
      RemoveFrame(stream, first);
    }
    if (video) stream.keyFrameNeeded = true;
    bool ignored = false;
    ReleaseFrames(stream, video, ignored);
  }

  if (loss.unitsLost != 0) {
    result.kind = PushResultKind::Lost;
    loss.CopyTo(result);
    result.keyFrameNeeded = video && stream.keyFrameNeeded;
  } else if (released) {
    result.kind = PushResultKind::Delivered;
    result.keyFrameNeeded = video && stream.keyFrameNeeded;
  } else {
    result.kind = newGeneration ? PushResultKind::NewGeneration : PushResultKind::Accepted;
  }
}

std::optional<PushResult> NativeVideoDepacketizer::Impl::Expire(const DepacketizerCallbacks& cb) {
  callbacks = cb;
  const int64_t now = Now();
  for (auto& [key, stream] : streams) {
    if (stream.frames.empty()) continue;
    const bool video = IsVideo(key.kind);
    PushResult result;
    result.kind = PushResultKind::Invalid;
    result.streamId = key.id;
    result.generation = stream.generation;
    try {
      auto first = stream.frames.begin();
      const uint64_t number = first->first;
      FrameAssembly& frame = first->second;
      if (GapBefore(number, stream.lastReleased) &&
          ReachedHold(now, frame.firstPacketTime, HoldTime(frame))) {
        const uint64_t missing = std::min<uint64_t>(number - stream.lastReleased - 1,
                                                    std::numeric_limits<uint32_t>::max());
        result.loss.Add(stream.lastReleased + 1, AssemblyLossReason::SequenceGap, {}, missing,
                        false);
        stream.lastReleased = number - 1;
      } else if (!frame.completed && ReachedHold(now, frame.lastPacketTime, HoldTime(frame))) {
        if (TryCompleteFrame(frame)) {
          // Completed now (a repair that failed for want of memory when its packet came):
          // released at once, since the stream may send nothing more.
          bool overflow = false;
          const bool released = ReleaseFrames(stream, video, overflow);
          result.kind = overflow   ? PushResultKind::Overflow
                        : released ? PushResultKind::Delivered
                                   : PushResultKind::Accepted;
          result.keyFrameNeeded = video && stream.keyFrameNeeded;
          return result;
        }
        result.loss.Add(number, AssemblyLossReason::Expired, TallyShards(frame), 1, false);
        stream.lastReleased = std::max(stream.lastReleased, number);
        RemoveFrame(stream, first);
      } else {
        continue;
      }
      stream.keyFrameNeeded = video;
      bool overflow = false;
      ReleaseFrames(stream, video, overflow);
      result.kind = overflow ? PushResultKind::Overflow : PushResultKind::Lost;
      result.keyFrameNeeded = video && stream.keyFrameNeeded;
    } catch (const std::bad_alloc&) {
      ++refusedForMemory;
      result.kind = PushResultKind::Overflow;
      result.keyFrameNeeded = video;
    } catch (...) {
      result.kind = PushResultKind::Invalid;
      result.keyFrameNeeded = video;
    }
    return result;
  }
  return std::nullopt;
}

std::optional<uint32_t> NativeVideoDepacketizer::Impl::NextDeadline() const {
  const int64_t now = Now();
  std::optional<int64_t> earliest;
  auto consider = [&](int64_t moment) {
    if (!earliest || moment < *earliest) earliest = moment;
  };
  for (const auto& [key, stream] : streams) {
    if (stream.frames.empty()) continue;
    const auto& [number, frame] = *stream.frames.begin();
    const int64_t hold = HoldTime(frame);
    if (GapBefore(number, stream.lastReleased)) consider(frame.firstPacketTime + hold);
    if (!frame.completed) consider(frame.lastPacketTime + hold);
  }
  if (!earliest) return std::nullopt;
  if (*earliest <= now) return 0u;
  const uint64_t millis =
      (static_cast<uint64_t>(*earliest - now) + kNanosPerMilli - 1) / kNanosPerMilli;
  return static_cast<uint32_t>(std::min<uint64_t>(millis, std::numeric_limits<uint32_t>::max()));
}

NativeVideoDepacketizer::~NativeVideoDepacketizer() {
  delete impl_;
}

NativeVideoDepacketizer* NativeVideoDepacketizer::Create(const DepacketizerConfig& config,
                                                         DepacketizerClock clock,
                                                         size_t bufferBudget) noexcept {
  std::shared_ptr<DepacketizerBudget> budget;
  try {
    budget = std::make_shared<DepacketizerBudget>(bufferBudget);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Create(config, std::move(clock), std::move(budget));
}

NativeVideoDepacketizer* NativeVideoDepacketizer::Create(
    const DepacketizerConfig& config, DepacketizerClock clock,
    std::shared_ptr<DepacketizerBudget> budget) noexcept {
  if (budget == nullptr) {
    try {
      budget = std::make_shared<DepacketizerBudget>(kUnitBufferBudgetBytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  auto* impl = new (std::nothrow) Impl;
  if (impl == nullptr) return nullptr;
  impl->config = config;
  impl->clock = std::move(clock);
  impl->budget = std::move(budget);
  auto* depacketizer = new (std::nothrow) NativeVideoDepacketizer(impl);
  if (depacketizer == nullptr) delete impl;
  return depacketizer;
}

void NativeVideoDepacketizer::Destroy(NativeVideoDepacketizer* depacketizer) noexcept {
  delete depacketizer;
}

PushResult NativeVideoDepacketizer::Push(NativeVideoDepacketizer* depacketizer,
                                         std::span<const std::byte> record,
                                         const DepacketizerCallbacks& callbacks) noexcept {
  if (depacketizer == nullptr) {
    PushResult result;
    result.kind = PushResultKind::Invalid;
    return result;
  }
  depacketizer->impl_->ShedPoolIfOverCommitted();
  return depacketizer->impl_->Push(record, callbacks);
}

std::optional<PushResult> NativeVideoDepacketizer::Expire(
    NativeVideoDepacketizer* depacketizer, const DepacketizerCallbacks& callbacks) noexcept {
  if (depacketizer == nullptr) return std::nullopt;
  depacketizer->impl_->ShedPoolIfOverCommitted();
  return depacketizer->impl_->Expire(callbacks);
}

std::optional<uint32_t> NativeVideoDepacketizer::NextDeadline(
    NativeVideoDepacketizer* depacketizer) noexcept {
  if (depacketizer == nullptr) return std::nullopt;
  return depacketizer->impl_->NextDeadline();
}

uint64_t NativeVideoDepacketizer::RefusedForMemory(
    const NativeVideoDepacketizer* depacketizer) noexcept {
  return depacketizer != nullptr ? depacketizer->impl_->refusedForMemory : 0;
}

size_t NativeVideoDepacketizer::BufferedBytes(
    const NativeVideoDepacketizer* depacketizer) noexcept {
  return depacketizer != nullptr ? depacketizer->impl_->bufferedBytes : 0;
}

size_t NativeVideoDepacketizer::QueuedUnits(const NativeVideoDepacketizer* depacketizer) noexcept {
  return depacketizer != nullptr ? depacketizer->impl_->releaseQueue.size() : 0;
}

size_t NativeVideoDepacketizer::PooledBuffers(
    const NativeVideoDepacketizer* depacketizer) noexcept {
  return depacketizer != nullptr ? depacketizer->impl_->pool.size() : 0;
}

size_t NativeVideoDepacketizer::PooledBytes(const NativeVideoDepacketizer* depacketizer) noexcept {
  return depacketizer != nullptr ? depacketizer->impl_->pooledBytes : 0;
}

void NativeVideoDepacketizer::Recycle(NativeVideoDepacketizer* depacketizer,
                                      std::vector<std::byte>&& buffer) noexcept {
  if (depacketizer != nullptr) depacketizer->impl_->Recycle(std::move(buffer));
}

size_t NativeVideoDepacketizer::CachedCodecs(
    const NativeVideoDepacketizer* depacketizer) noexcept {
  return depacketizer != nullptr ? depacketizer->impl_->codecs.size() : 0;
}

void CountAssemblyLosses(const PushResult& result) {
  CountLosses(result.loss);
}

struct NativeVideoPacketizer::Tables {
  std::unordered_map<uint32_t, ReedSolomonCodec*> codecs;
  std::unordered_map<uint32_t, uint32_t> values;

  ~Tables() {
    for (auto& [key, codec] : codecs) ReedSolomonCodec::Release(codec);
  }
};

NativeVideoPacketizer::NativeVideoPacketizer(const NativeVideoPacketizerConfig& config,
                                             Tables* tables)
    : config_(config), tables_(tables) {
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
  seed_ = static_cast<uint32_t>(ns ^ (ns >> 32) ^ reinterpret_cast<uintptr_t>(this));
}

NativeVideoPacketizer::~NativeVideoPacketizer() {
  delete tables_;
}

NativeVideoPacketizer* NativeVideoPacketizer::Create(
    const NativeVideoPacketizerConfig& config) noexcept {
  auto* tables = new (std::nothrow) Tables;
  if (tables == nullptr) return nullptr;
  auto* packetizer = new (std::nothrow) NativeVideoPacketizer(config, tables);
  if (packetizer == nullptr) delete tables;
  return packetizer;
}

void NativeVideoPacketizer::Destroy(NativeVideoPacketizer* packetizer) noexcept {
  delete packetizer;
}

}  // namespace zorvan::protocol
