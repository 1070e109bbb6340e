// Reassembly, repair, ordered release and loss reporting of the native depacketizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "common/video/FrameDiscardCounters.h"
#include "common/video/NativeVideoDepacketizer.h"
#include "support/Allocations.h"
#include "support/NativePacketizer.h"

namespace zorvan::protocol {

// Readable names in failure messages.
void PrintTo(PushResultKind kind, std::ostream* os) {
  // Indexed by the enumerator's numeric value, so the names must stay in the declaration order of
  // PushResultKind; a value past the end prints "?" instead of reading out of bounds.
  static constexpr const char* kNames[] = {"Accepted",  "Duplicate", "Invalid",       "Stale",
                                           "Delivered", "Lost",      "NewGeneration", "Overflow"};
  const auto index = static_cast<size_t>(kind);
  *os << (index < std::size(kNames) ? kNames[index] : "?");
}
// Defers to the library's own name table, so a new loss reason needs no change here.
void PrintTo(AssemblyLossReason reason, std::ostream* os) {
  *os << AssemblyLossReasonName(reason);
}

namespace {

using testing::NativePacket;
using testing::NativePacketizer;
using testing::NativePacketizerConfig;
using testing::NativeUnit;
using testing::NativeUnitAddress;

// Clock ticks per millisecond: the injected clock counts nanoseconds, and NextDeadline answers in
// whole milliseconds, so `now_ += 100 * kMs` moves the clock by exactly 100 ms of hold.
constexpr int64_t kMs = 1'000'000;

// Builds a unit whose timestamps and payload bytes are derived from the frame number, so a unit
// delivered in the wrong slot or with mixed shards fails the byte comparison against
// BuildAccessUnit. Video units get codec 1, any other kind 16.
NativeUnit MakeUnit(uint64_t frame, size_t payloadSize, bool key,
                    MediaKind kind = MediaKind::Video) {
  NativeUnit unit;
  unit.kind = kind;
  unit.codec = kind == MediaKind::Video ? 1 : 16;
  unit.flags = key ? AccessUnitFlags::Key : 0;
  unit.pts = frame * 1000;
  unit.mediaTimeUs = frame * 16667;
  unit.payload.resize(payloadSize);
  for (size_t i = 0; i < payloadSize; ++i) {
    // Pattern depends on both position and frame: frame 1 gives 7, 38, 69 for i = 0, 1, 2, while
    // frame 2 starts at 14, so the shards of two units never match.
    unit.payload[i] = static_cast<std::byte>((i * 31 + frame * 7) & 0xFF);
  }
  return unit;
}

MvtmHeader HeaderOf(const NativePacket& packet) {
  ParsedNativePacket parsed;
  EXPECT_TRUE(NativeVideoDepacketizer::ParsePacket(packet.bytes, parsed));
  return parsed.header;
}

// Re-writes `packet` with a changed header (marker and payload type follow the new header).
std::vector<std::byte> Rewrite(const NativePacket& packet,
                               const std::function<void(MvtmHeader&)>& change) {
  ParsedNativePacket parsed;
  EXPECT_TRUE(NativeVideoDepacketizer::ParsePacket(packet.bytes, parsed));
  MvtmHeader h = parsed.header;
  change(h);
  // A record flagged as parity is written with the parity payload type; every other record keeps
  // the payload type it was parsed with.
  const bool parity = h.flags & NativeShardFlags::ParityShard;
  // The marker is set only on the final shard of the final block. For example, with block_count 2,
  // block_index 1 and 2 data plus 1 parity shards, only shard_index 2 carries it.
  const bool marker =
      h.block_index + 1 == h.block_count && h.shard_index + 1 == h.data_shards + h.parity_shards;
  // The shard bytes follow the parsed header. They are cut to payload_size so a header that claims
  // fewer payload bytes also carries fewer.
  const auto shard = std::span(packet.bytes).subspan(parsed.header_size);
  return testing::WriteNativeRecord(h, parity ? kParityPayloadType : parsed.payload_type, marker,
                                    parsed.timestamp, parsed.ssrc,
                                    shard.first(std::min<size_t>(shard.size(), h.payload_size)));
}

// Fixture around one depacketizer whose clock reads `now_`. Delivered units are moved into
// `units_`, and frame numbers reported through onMissingReference go into `withheld_`, so each
// test checks what was released or withheld.
class DepacketizerTest : public ::testing::Test {
 protected:
  DepacketizerTest() { Recreate(DepacketizerConfig{}); }
  ~DepacketizerTest() override { NativeVideoDepacketizer::Destroy(dp_); }

  // Destroys the current depacketizer before creating the next, so a test can restart with another
  // config or budget, and no buffered bytes stay charged across the loop iterations that call it.
  void Recreate(const DepacketizerConfig& config, size_t budget = kUnitBufferBudgetBytes) {
    NativeVideoDepacketizer::Destroy(dp_);
    // The clock lambda captures `this`, so every later change to `now_` is seen by Push, Expire
    // and NextDeadline without passing a time.
    dp_ = NativeVideoDepacketizer::Create(
        config, [this] { return now_; }, budget);
    // A fatal assertion inside a helper returns only from the helper. The test body keeps running,
    // which is why callers of such helpers check HasFatalFailure.
    ASSERT_NE(dp_, nullptr);
  }
  void UsePacketizer(const NativePacketizerConfig& config) {
    packetizer_ = std::make_unique<NativePacketizer>(config);
  }

  // Built afresh for every call, so changing `withOnUnit_` or `appKeyframeRecovery_` takes effect
  // at the next push.
  DepacketizerCallbacks Callbacks() {
    DepacketizerCallbacks cb;
    cb.userData = this;
    // With onUnit left unset the depacketizer has nowhere to hand units, and
    // ReleaseQueueWithoutUnitCallback relies on this to make them queue instead.
    if (withOnUnit_) {
      cb.onUnit = [](void* self, CompletedAccessUnit* unit) {
        // Moves the completed unit out of the depacketizer's storage; the pointer is only used
        // within the callback.
        static_cast<DepacketizerTest*>(self)->units_.push_back(std::move(*unit));
      };
    }
    // Installed unconditionally so a withheld unit is always visible to the test, even when onUnit
    // is off.
    cb.onMissingReference = [](void* self, CompletedAccessUnit* unit) {
      static_cast<DepacketizerTest*>(self)->withheld_.push_back(unit->frameNumber);
    };
    cb.appKeyframeRecovery = appKeyframeRecovery_;
    return cb;
  }

  // Packetizes a fresh unit with the current `packetizer_`, so UsePacketizer must come first for
  // any non-default shard layout. Defaults are a 3000-byte video unit on stream 0, generation 1.
  std::vector<NativePacket> Packets(uint64_t frame, bool key, size_t payload = 3000,
                                    uint32_t stream = 0, uint32_t generation = 1,
                                    MediaKind kind = MediaKind::Video) {
    NativeUnitAddress address;
    address.streamId = stream;
    address.generation = generation;
    address.frameNumber = frame;
    return packetizer_->Packetize(MakeUnit(frame, payload, key, kind), address);
  }

  PushResult Push(std::span<const std::byte> record) {
    return NativeVideoDepacketizer::Push(dp_, record, Callbacks());
  }
  PushResult Push(const NativePacket& packet) { return Push(packet.bytes); }
  // Pushes the data shards of `packets`; answers the last result.
  PushResult PushData(const std::vector<NativePacket>& packets, size_t count = SIZE_MAX) {
    PushResult last;
    for (const NativePacket& p : packets) {
      if (p.parity || count == 0) continue;
      last = Push(p);
      --count;
    }
    return last;
  }
  // A complete unit, data shards only.
  PushResult Deliver(uint64_t frame, bool key, uint32_t stream = 0) {
    return PushData(Packets(frame, key, 3000, stream));
  }
  // Each call reports at most one expiry, so tests loop until it answers nullopt to drain them
  // all.
  std::optional<PushResult> Expire() { return NativeVideoDepacketizer::Expire(dp_, Callbacks()); }
  // Milliseconds until the next expiry, rounded up, or nullopt when nothing is waiting.
  std::optional<uint32_t> Deadline() { return NativeVideoDepacketizer::NextDeadline(dp_); }

  std::vector<uint64_t> DeliveredNumbers() const {
    std::vector<uint64_t> numbers;
    for (const auto& unit : units_) numbers.push_back(unit.frameNumber);
    return numbers;
  }

  // Unit 1 delivered, then unit 2 (one block of three data shards and two parity shards) with
  // data shards 1 and 2 lost and a repair that runs out of memory when the second parity shard,
  // which makes it possible, arrives.
  void StarveTheRepairOfUnitTwo() {
    // Ten data shards per block are allowed, but a 3000-byte payload plus its 64-byte header is
    // 3064 bytes, i.e. three 1200-byte shards, so there is one block of three data and two parity
    // shards.
    UsePacketizer({.shardSize = 1200, .dataShardsPerBlock = 10, .parityShardsPerBlock = 2});
    Deliver(1, true);
    ASSERT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1}));
    const auto packets = Packets(2, false);
    std::vector<const NativePacket*> data;
    std::vector<const NativePacket*> parity;
    // Splits the packets by their parity flag, so data[i] and parity[i] are indices within each
    // kind.
    for (const NativePacket& p : packets) (p.parity ? parity : data).push_back(&p);
    ASSERT_EQ(data.size(), 3u);
    ASSERT_EQ(parity.size(), 2u);
    // After data shard 0 and parity 0 the block holds two of the three shards it needs; the second
    // parity shard is the one that makes the repair possible.
    EXPECT_EQ(Push(*data[0]).kind, PushResultKind::Accepted);
    EXPECT_EQ(Push(*parity[0]).kind, PushResultKind::Accepted);
    ::zorvan::test::SetAllocationsFailOnThisThread(true);
    const PushResult starved = Push(*parity[1]);
    ::zorvan::test::SetAllocationsFailOnThisThread(false);
    // Overflow is the answer expected when the repair's allocation fails. If it is anything else,
    // the scenario did not happen and both callers stop through HasFatalFailure.
    ASSERT_EQ(starved.kind, PushResultKind::Overflow) << "the repair did not run out of memory";
    EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1}));
  }

  // Starts well away from zero and is only ever advanced by tests, in kMs steps or fractions of
  // them.
  int64_t now_ = 1'000'000 * kMs;
  NativeVideoDepacketizer* dp_ = nullptr;
  // Default layout, which the tests' own notes give as 1200-byte shards and, for a 3000-byte unit,
  // three data shards and one parity shard.
  std::unique_ptr<NativePacketizer> packetizer_ = std::make_unique<NativePacketizer>();
  std::vector<CompletedAccessUnit> units_;
  std::vector<uint64_t> withheld_;
  // Passed through every Callbacks(); when 1, a non-key unit that lacks its reference is expected
  // to be released through onUnit rather than reported as withheld.
  uint8_t appKeyframeRecovery_ = 0;
  // Cleared only by the release-queue test, to leave onUnit unset.
  bool withOnUnit_ = true;
};

TEST_F(DepacketizerTest, FirstPacketOfAStreamStartsAGeneration) {
  // A key unit of one data shard completes with its first packet.
  const auto key = Packets(1, true, 500);
  // 500 bytes plus the 64-byte header fit one shard, so the unit is one data and one parity packet
  // and completes on its data shard alone.
  ASSERT_EQ(key.size(), 2u);
  PushResult r = Push(key[0]);
  EXPECT_EQ(r.kind, PushResultKind::Delivered);
  EXPECT_FALSE(r.keyFrameNeeded);
  EXPECT_EQ(r.loss.unit, 1u);
  EXPECT_EQ(DeliveredNumbers(), std::vector<uint64_t>{1});
  // The unit was already released, so its own parity shard is answered Stale rather than Accepted
  // or Duplicate.
  EXPECT_EQ(Push(key[1]).kind, PushResultKind::Stale);  // its parity, after release

  // Another stream: the first packet starts the generation; its non-key unit is withheld.
  const auto other = Packets(5, false, 3000, /*stream=*/9, /*generation=*/3);
  r = Push(other[0]);
  EXPECT_EQ(r.kind, PushResultKind::NewGeneration);
  EXPECT_FALSE(r.keyFrameNeeded);
  EXPECT_EQ(r.streamId, 9u);
  EXPECT_EQ(r.generation, 3u);
  EXPECT_EQ(Push(other[1]).kind, PushResultKind::Accepted);
  r = Push(other[2]);
  EXPECT_EQ(r.kind, PushResultKind::Delivered);
  // The non-key unit completes but starts its stream without a key, so it goes to
  // onMissingReference and a key frame is asked for.
  EXPECT_TRUE(r.keyFrameNeeded);
  EXPECT_EQ(withheld_, std::vector<uint64_t>{5});
  // Still only frame 1: frame 5 was withheld, not delivered.
  EXPECT_EQ(units_.size(), 1u);
}

TEST_F(DepacketizerTest, CompleteUnitCarriesItsDescriptionAndBytes) {
  // The same checks run for both record forms the packetizer can write.
  for (const bool mvtmForm : {false, true}) {
    SCOPED_TRACE(mvtmForm);
    Recreate({});
    units_.clear();
    NativePacketizerConfig config;
    config.dataShardsPerBlock = 2;
    config.mvtmForm = mvtmForm;
    UsePacketizer(config);
    NativeUnit unit = MakeUnit(1, 5000, true);
    // 0x200 is set here, but the delivered flags below lack it while 0x40 and Key survive.
    unit.flags = AccessUnitFlags::Key | 0x40 | 0x200;
    unit.headerSize = 72;
    unit.hostTimeUs = 0xDEADBEEF;
    unit.encoderBackend = 3;
    unit.conversionPath = 4;
    unit.videoMetadata3 = 0x01020304;
    unit.videoMetadata4 = 0x0506;
    unit.videoMetadata5 = 7;
    unit.videoMetadata6 = 8;
    unit.metadata12 = 0x1112131415161718;
    unit.metadata13 = 0x2122232425262728;
    NativeUnitAddress address;
    address.streamId = 4;
    address.generation = 2;
    address.frameNumber = 1;
    const auto packets = packetizer_->Packetize(unit, address);
    // 5000 payload bytes plus a 72-byte header give 5072 bytes, five shards; with two data shards
    // per block they split 2, 2 and 1, and each block gets one parity shard, so 5 + 3 packets.
    ASSERT_EQ(packets.size(), 5u + 3u);         // 5072 bytes: blocks of 2, 2 and 1 data shards
    // 16667 µs × 90 000 / 1 000 000 = 1500.03, which truncates to 1500.
    EXPECT_EQ(packets[0].rtpTimestamp, 1500u);  // 16667 us at 90 kHz
    // Only data shards are pushed, which is why parityShardsReceived is expected to be 0 below.
    EXPECT_EQ(PushData(packets).kind, PushResultKind::Delivered);
    ASSERT_EQ(units_.size(), 1u);
    const CompletedAccessUnit& u = units_[0];
    EXPECT_EQ(u.bytes, testing::BuildAccessUnit(unit));
    EXPECT_EQ(u.kind, MediaKind::Video);
    EXPECT_EQ(u.codec, 1);
    EXPECT_EQ(u.flags, AccessUnitFlags::Key | 0x40);
    EXPECT_EQ(u.streamId, 4u);
    EXPECT_EQ(u.generation, 2u);
    EXPECT_EQ(u.frameNumber, 1u);
    EXPECT_EQ(u.pts, 1000u);
    EXPECT_EQ(u.mediaTimeUs, 16667u);
    EXPECT_EQ(u.hostTimeUs, 0xDEADBEEFu);
    EXPECT_EQ(u.encoderBackend, 3);
    EXPECT_EQ(u.conversionPath, 4);
    EXPECT_EQ(u.videoMetadata3, 0x01020304u);
    EXPECT_EQ(u.videoMetadata4, 0x0506);
    EXPECT_EQ(u.videoMetadata5, 7);
    EXPECT_EQ(u.videoMetadata6, 8);
    EXPECT_EQ(u.metadata12, 0x1112131415161718u);
    EXPECT_EQ(u.metadata13, 0x2122232425262728u);
    // The payload starts after the unit's own 72-byte header, the headerSize set above.
    EXPECT_EQ(u.payloadOffset, 72u);
    EXPECT_FALSE(u.fecRepaired);
    EXPECT_EQ(u.dataShards, 5);
    EXPECT_EQ(u.dataShardsReceived, 5);
    EXPECT_EQ(u.parityShards, 3);
    EXPECT_EQ(u.parityShardsReceived, 0);
    EXPECT_EQ(u.blocksRepaired, 0);
    // Once the unit is released, nothing stays charged to the buffer.
    EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);
  }
}

// Each case packetizes one key unit with k data and m parity shards per block, drops the listed
// (block, shard) pairs, and checks whether the unit is rebuilt and how many blocks needed repair.
// With 1200-byte shards, "three lost in every block" is 23064 bytes, i.e. 20 shards in two blocks
// of ten, each losing three and keeping three parity. "More lost than parity" is 6064 bytes, i.e.
// 6 shards, with a first block of five losing three but holding two parity.
TEST_F(DepacketizerTest, ParityRebuildsUpToItsCountOfLostShardsPerBlock) {
  struct Case {
    const char* name;
    uint8_t k, m;
    size_t payload;
    std::set<std::pair<int, int>> lost;  // (block, shard index)
    bool completes;
    uint8_t blocksRepaired;
  };
  const Case cases[] = {
      {"one data shard, one parity", 10, 1, 11000, {{0, 3}}, true, 1},
      {"three lost in every block, three parity",
       10,
       3,
       23000,
       {{0, 0}, {0, 5}, {0, 9}, {1, 1}, {1, 2}, {1, 3}},
       true,
       2},
      {"lost short final shard and a parity shard", 4, 2, 6000, {{0, 1}, {0, 4}, {1, 0}}, true, 2},
      {"every data shard of a block rebuilt", 2, 2, 3000, {{0, 0}, {0, 1}}, true, 1},
      {"only parity lost", 10, 1, 5000, {{0, 5}}, true, 0},
      {"more lost than parity", 5, 2, 6000, {{0, 0}, {0, 2}, {0, 4}}, false, 0},
      {"parity shard lost with the data", 10, 1, 5000, {{0, 2}, {0, 5}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recreate({});
    units_.clear();
    NativePacketizerConfig config;
    config.dataShardsPerBlock = c.k;
    config.parityShardsPerBlock = c.m;
    UsePacketizer(config);
    const NativeUnit unit = MakeUnit(1, c.payload, true);
    // A default address: stream 0, generation 1 and frame number as the packetizer sets them.
    const auto packets = packetizer_->Packetize(unit, {});
    uint16_t sent = 0;
    for (const NativePacket& p : packets) {
      // Parity shards in a block follow its data shards, so with five data shards the only parity
      // shard is index 5, as the "only parity lost" case uses.
      if (c.lost.count({p.blockIndex, p.shardIndex}) == 0) {
        Push(p);
        // Only data shards that actually arrived are counted, to compare with dataShardsReceived
        // whether the unit completes or expires.
        if (!p.parity) ++sent;
      }
    }
    if (!c.completes) {
      EXPECT_TRUE(units_.empty());
      // 100 ms is the default hold, the same value DeadlineAndExpiryOfAnIncompleteUnit observes,
      // so the unrepairable unit expires with exactly the data shards that were sent.
      now_ += 100 * kMs;
      const auto r = Expire();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->kind, PushResultKind::Lost);
      EXPECT_EQ(r->loss.reason, AssemblyLossReason::Expired);
      EXPECT_EQ(r->loss.dataShardsReceived, sent);
      continue;
    }
    ASSERT_EQ(units_.size(), 1u);
    EXPECT_EQ(units_[0].bytes, testing::BuildAccessUnit(unit));
    EXPECT_EQ(units_[0].blocksRepaired, c.blocksRepaired);
    // fecRepaired is expected exactly when at least one block needed repair; losing only parity
    // repairs nothing.
    EXPECT_EQ(units_[0].fecRepaired, c.blocksRepaired != 0);
    EXPECT_EQ(units_[0].dataShardsReceived, sent);
  }
}

TEST_F(DepacketizerTest, LateDataShardOfARebuiltBlock) {
  NativePacketizerConfig config;
  config.dataShardsPerBlock = 2;
  UsePacketizer(config);
  // Packets come in block order: 0 and 1 are block 0's data, 2 its parity, 3 and 4 block 1's data,
  // 5 its parity.
  const auto packets = Packets(1, true, 4000);  // 4064 bytes: two blocks of two
  ASSERT_EQ(packets.size(), 6u);
  // Block 0: data 0, (data 1 lost), parity; block 1: data 0 only.
  EXPECT_EQ(Push(packets[0]).kind, PushResultKind::NewGeneration);
  // One data shard plus one parity shard equal block 0's two data shards, so the block is rebuilt
  // before shard 1 arrives.
  EXPECT_EQ(Push(packets[2]).kind, PushResultKind::Accepted);  // rebuilds block 0
  EXPECT_EQ(Push(packets[3]).kind, PushResultKind::Accepted);
  // The rebuilt block already holds shard 1's bytes, so the late copy counts as a Duplicate.
  EXPECT_EQ(Push(packets[1]).kind, PushResultKind::Duplicate);  // arrives late
  EXPECT_EQ(Push(packets[4]).kind, PushResultKind::Delivered);
  ASSERT_EQ(units_.size(), 1u);
  // Four data shards counted, although shard 1 came only after its block had been rebuilt.
  EXPECT_EQ(units_[0].dataShardsReceived, 4);
  EXPECT_EQ(units_[0].blocksRepaired, 1);
  EXPECT_EQ(units_[0].parityShardsReceived, 1);
  // After release, the same shard is Stale rather than Duplicate.
  EXPECT_EQ(Push(packets[1]).kind, PushResultKind::Stale);
}

TEST_F(DepacketizerTest, NonKeyUnitWhileAKeyUnitIsNeeded) {
  // Recovery 0 withholds the starting non-key unit; recovery 1 releases it. A key frame is asked
  // for either way.
  for (const uint8_t recovery : {0, 1}) {
    SCOPED_TRACE(recovery);
    Recreate({});
    units_.clear();
    withheld_.clear();
    appKeyframeRecovery_ = recovery;
    const PushResult r = Deliver(1, false);
    EXPECT_EQ(r.kind, PushResultKind::Delivered);
    EXPECT_TRUE(r.keyFrameNeeded);
    EXPECT_EQ(withheld_.size(), recovery ? 0u : 1u);
    EXPECT_EQ(units_.size(), recovery ? 1u : 0u);
    // A key unit clears the need; later non-key units flow.
    EXPECT_FALSE(Deliver(2, true).keyFrameNeeded);
    EXPECT_FALSE(Deliver(3, false).keyFrameNeeded);
    EXPECT_EQ(units_.size(), recovery ? 3u : 2u);
  }
}

// Unit 6 never arrives, so 7 completes but waits behind it. The gap is declared once 7's hold of
// 100 ms runs out, either by Expire or by the next push.
TEST_F(DepacketizerTest, SequenceGapIsDeclaredAfterTheHold) {
  for (const bool byExpire : {true, false}) {
    SCOPED_TRACE(byExpire);
    Recreate({});
    units_.clear();
    appKeyframeRecovery_ = 1;
    Deliver(4, true);
    EXPECT_EQ(Deliver(5, false).kind, PushResultKind::Delivered);
    EXPECT_EQ(Deliver(7, false).kind, PushResultKind::Accepted);  // waits for 6
    now_ += 99 * kMs;
    // At 99 ms the hold has not run out, so no expiry yet and the deadline is 1 ms.
    EXPECT_FALSE(Expire().has_value());
    EXPECT_EQ(Deadline(), 1u);
    now_ += 1 * kMs;
    EXPECT_EQ(Deadline(), 0u);
    PushResult r;
    if (byExpire) {
      r = Expire().value();
    } else {
      // A push arriving at the deadline also declares the gap; only the first data shard of 8 is
      // pushed, so 8 itself stays incomplete and is not released.
      r = PushData(Packets(8, false), 1);
    }
    EXPECT_EQ(r.kind, PushResultKind::Lost);
    EXPECT_EQ(r.loss.unit, 6u);
    EXPECT_EQ(r.loss.reason, AssemblyLossReason::SequenceGap);
    EXPECT_EQ(r.loss.unitsLost, 1);
    EXPECT_EQ(r.loss.unitsIncomplete, 1u);
    // Index 2 of lostByReason is the sequence-gap count, the same slot CountAssemblyLosses maps to
    // ClientAuSequenceGap.
    EXPECT_EQ(r.loss.lostByReason[2], 1u);
    // A unit lost to a gap was never seen, so no shard counts are reported for it.
    EXPECT_EQ(r.loss.dataShards, 0);
    EXPECT_TRUE(r.keyFrameNeeded);
    EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{4, 5, 7}));
  }
}

// A repair that ran out of memory when its last shard came leaves a unit that can complete
// later: the expiry completes it and releases it at once, since a still screen sends no
// further packet that could carry it out.
TEST_F(DepacketizerTest, UnitCompletedByTheExpiryIsReleasedThere) {
  StarveTheRepairOfUnitTwo();
  // The helper's ASSERTs return only from the helper, so the test stops here if the starved repair
  // did not happen.
  if (HasFatalFailure()) return;

  now_ += 99 * kMs;
  EXPECT_FALSE(Expire().has_value());
  now_ += 1 * kMs;
  // At exactly 100 ms the deadline is 0, and the expiry finishes the starved repair instead of
  // declaring a loss.
  EXPECT_EQ(Deadline(), 0u);
  const auto r = Expire();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, PushResultKind::Delivered);
  EXPECT_EQ(r->loss.unitsLost, 0);
  EXPECT_FALSE(r->keyFrameNeeded);
  ASSERT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(units_.back().fecRepaired);
  // Nothing remains waiting once unit 2 is released.
  EXPECT_FALSE(Expire().has_value());
  EXPECT_FALSE(Deadline().has_value());
}

// The same unit completes, before its hold ends, once it is two units behind the newest.
TEST_F(DepacketizerTest, UnitWhoseRepairRanOutOfMemoryCompletesWhenLaterUnitsArrive) {
  StarveTheRepairOfUnitTwo();
  if (HasFatalFailure()) return;

  // Unit 3 completes but is held behind 2, whose repair is still pending.
  Deliver(3, false);
  EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1}));
  Deliver(4, false);
  // Once 4 arrives, unit 2 is two behind the newest; it completes and 2, 3 and 4 are released in
  // order.
  ASSERT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(units_[1].fecRepaired);
}

// A key unit (10) gives up every unit waiting before it. The loss names the oldest of them, 8,
// with its own reason, and the by-reason counts split 8 and 9 between "superseded" (index 3) and
// "gap" (index 2) depending on whether 8 ever arrived.
TEST_F(DepacketizerTest, KeyUnitSupersedesWaitingUnits) {
  struct Case {
    const char* name;
    bool unit8Arrives;
    AssemblyLossReason reasonOf8;
    std::array<uint64_t, 5> byReason;
  };
  const Case cases[] = {
      {"8 incomplete", true, AssemblyLossReason::SupersededByKey, {0, 0, 0, 2, 0}},
      {"8 never arrived", false, AssemblyLossReason::SequenceGap, {0, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recreate({});
    units_.clear();
    Deliver(7, true);
    // Only 8's first data shard arrives, so it is known but incomplete; in the other case 8 is a
    // pure gap.
    if (c.unit8Arrives) PushData(Packets(8, false), 1);
    EXPECT_EQ(Deliver(9, false).kind, PushResultKind::Accepted);
    const PushResult r = Deliver(10, true);
    EXPECT_EQ(r.kind, PushResultKind::Lost);
    EXPECT_EQ(r.loss.unit, 8u);
    EXPECT_EQ(r.loss.reason, c.reasonOf8);
    EXPECT_EQ(r.loss.unitsLost, 2);
    // The complete unit 9 is given up but is not counted as incomplete.
    EXPECT_EQ(r.loss.unitsIncomplete, 1u);  // 8; the complete 9 does not count
    EXPECT_EQ(r.loss.lostByReason, c.byReason);
    EXPECT_FALSE(r.keyFrameNeeded);
    EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{7, 10}));
    // Unit 9 was given up, so its packets are now Stale.
    EXPECT_EQ(Push(Packets(9, false)[0]).kind, PushResultKind::Stale);
  }
}

// Units 2 to 17 are sixteen incomplete units, each with only its first data shard. The first shard
// of 18 needs a slot, so the oldest waiting unit, 2, is given up with 1 of its 3 data shards.
TEST_F(DepacketizerTest, WindowOverflowGivesUpTheOldestUnit) {
  appKeyframeRecovery_ = 1;
  Deliver(1, true);
  for (uint64_t frame = 2; frame <= 17; ++frame) {
    EXPECT_EQ(PushData(Packets(frame, false), 1).kind, PushResultKind::Accepted);
  }
  const PushResult r = PushData(Packets(18, false), 1);
  EXPECT_EQ(r.kind, PushResultKind::Lost);
  EXPECT_EQ(r.loss.unit, 2u);
  EXPECT_EQ(r.loss.reason, AssemblyLossReason::WindowOverflow);
  EXPECT_EQ(r.loss.unitsLost, 1);
  // Given up for the window, not left incomplete at expiry, so unitsIncomplete stays 0 although
  // unit 2 was partial.
  EXPECT_EQ(r.loss.unitsIncomplete, 0u);
  EXPECT_EQ(r.loss.dataShardsReceived, 1);
  EXPECT_EQ(r.loss.dataShards, 3);
  EXPECT_TRUE(r.keyFrameNeeded);
  // Unit 2's second data shard is Stale once the unit was given up.
  EXPECT_EQ(Push(Packets(2, false)[1]).kind, PushResultKind::Stale);
}

// The window holds 3 (complete) plus 4 to 18 when 19 arrives. Before giving anything up, the
// missing 2 is declared a gap, which releases 3 and frees a slot, so no incomplete unit is lost.
TEST_F(DepacketizerTest, WindowOverflowDeclaresAGapFirst) {
  appKeyframeRecovery_ = 1;
  Deliver(1, true);
  Deliver(3, false);  // complete, waiting for 2
  for (uint64_t frame = 4; frame <= 18; ++frame) PushData(Packets(frame, false), 1);
  const PushResult r = PushData(Packets(19, false), 1);
  EXPECT_EQ(r.kind, PushResultKind::Lost);
  EXPECT_EQ(r.loss.unit, 2u);
  EXPECT_EQ(r.loss.reason, AssemblyLossReason::SequenceGap);
  EXPECT_EQ(r.loss.unitsLost, 1);  // 3 was released after the gap; nothing else given up
  EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1, 3}));
}

TEST_F(DepacketizerTest, PacketsOfThePastAreStale) {
  Deliver(11, true);
  Deliver(12, false);
  // A repeat of a released unit's first data shard is Stale.
  EXPECT_EQ(Push(Packets(12, false)[0]).kind, PushResultKind::Stale);
  EXPECT_EQ(Push(Packets(12, false, 3000, 0, 1)[3]).kind, PushResultKind::Stale);  // parity

  // Generations: 4 restarts the stream and drops what was under reassembly; 3 is stale.
  PushData(Packets(13, false), 1);
  EXPECT_GT(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);
  const PushResult r = Push(Packets(2, false, 3000, 0, 4)[0]);
  EXPECT_EQ(r.kind, PushResultKind::NewGeneration);
  // The unit dropped by the generation change is not reported as lost.
  EXPECT_EQ(r.loss.unitsLost, 0);
  // Generation 3 is older than the current 4, so even a key unit is Stale.
  EXPECT_EQ(Push(Packets(20, true, 3000, 0, 3)[0]).kind, PushResultKind::Stale);
  // Frame numbers start over in the new generation.
  EXPECT_EQ(Deliver(1, true, 0).kind, PushResultKind::Stale);  // generation 1 packets
}

// Sixteen stream ids, each with a video and an audio entry, fill 32 places. Stream 16 is refused
// on every attempt, even after a second of expiries, so entries are not freed by expiry alone.
TEST_F(DepacketizerTest, StreamTableHoldsThirtyTwoStreams) {
  for (uint32_t id = 0; id < 16; ++id) {
    EXPECT_EQ(Push(Packets(1, false, 3000, id)[0]).kind, PushResultKind::NewGeneration);
    EXPECT_EQ(Push(Packets(1, false, 3000, id, 1, MediaKind::Audio)[0]).kind,
              PushResultKind::NewGeneration);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const PushResult r = Push(Packets(1, true, 3000, 16)[0]);
    EXPECT_EQ(r.kind, PushResultKind::Invalid);
    EXPECT_EQ(r.streamId, 16u);
    now_ += 1000 * kMs;
    // Drains every pending expiry, one per call.
    while (Expire()) {
    }
  }
  // A stream already in the table keeps working while the table is full.
  EXPECT_EQ(Deliver(2, true, 15).kind, PushResultKind::Delivered);
}

// Stream ids past the host's range never take a place in the table: after a flood of them
// every id in the range still gets its own entry.
TEST_F(DepacketizerTest, StreamIdsPastTheHostsRangeTakeNoEntry) {
  // Ids from 32 up, including the largest uint32_t, are refused for both kinds.
  for (const uint32_t id : {32u, 33u, 1000u, 0xFFFFFFFFu}) {
    for (const MediaKind kind : {MediaKind::Video, MediaKind::Audio}) {
      const PushResult r = Push(Packets(1, true, 3000, id, 1, kind)[0]);
      EXPECT_EQ(r.kind, PushResultKind::Invalid) << "stream " << id;
    }
  }
  // With the unsigned id, the loop stops after id 1 because 0 >= 1 is false; id 0 is checked after
  // the loop.
  for (uint32_t id = 31; id >= 1; --id) {
    EXPECT_EQ(Push(Packets(1, true, 3000, id)[0]).kind, PushResultKind::NewGeneration)
        << "stream " << id;
  }
  EXPECT_EQ(Deliver(1, true, 0).kind, PushResultKind::Delivered);
}

TEST_F(DepacketizerTest, PacketThatDisagreesWithItsUnitCostsTheUnit) {
  NativePacketizerConfig config;
  config.dataShardsPerBlock = 2;
  UsePacketizer(config);
  struct Case {
    const char* name;
    size_t packet;  // index into the unit's packets: 0-2 block 0, 3-5 block 1
    std::function<void(MvtmHeader&)> change;
  };
  // Packets[1] is block 0's second data shard, [2] its parity, [3] block 1's first data shard. In
  // the last case block 1 starts at 2 × 1200 = 2400, so three shards would end at 6000, past the
  // 4064-byte unit.
  const Case cases[] = {
      {"block count", 1, [](MvtmHeader& h) { h.block_count = 3; }},
      {"unit size", 1, [](MvtmHeader& h) { h.unit_size += 1; }},
      {"shard size", 2,
       [](MvtmHeader& h) {
         h.shard_size = 1100;
         h.payload_size = 1100;
       }},
      {"key unit flag", 1, [](MvtmHeader& h) { h.flags |= NativeShardFlags::KeyUnit; }},
      {"unit flag 0x80", 3, [](MvtmHeader& h) { h.flags |= 0x80; }},
      {"block offset of a present block", 2, [](MvtmHeader& h) { h.block_offset = 3600; }},
      {"parity count of a present block", 2,
       [](MvtmHeader& h) {
         h.parity_shards = 2;
         h.shard_index = 3;
       }},
      {"new block whose shards run past the unit", 3,
       [](MvtmHeader& h) {
         h.data_shards = 3;
         h.shard_index = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recreate({});
    units_.clear();
    const auto packets = Packets(1, false, 4000);
    ASSERT_EQ(packets.size(), 6u);
    Push(packets[0]);
    // The rewritten packet contradicts what packets[0] already set for the unit, so the whole unit
    // is dropped, not only this packet.
    const PushResult r = Push(Rewrite(packets[c.packet], c.change));
    EXPECT_EQ(r.kind, PushResultKind::Invalid);
    EXPECT_TRUE(r.keyFrameNeeded);
    EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);  // the unit is gone
    // Its remaining packets start the unit afresh, without the first shard.
    for (size_t i = 1; i < packets.size(); ++i) Push(packets[i]);
    EXPECT_TRUE(units_.empty());
  }
}

// Codec 9 appears neither as MakeUnit's video codec 1 nor its other value 16; the unit is refused
// and nothing stays buffered.
TEST_F(DepacketizerTest, UnitWithABadHeaderIsRefused) {
  NativeUnit unit = MakeUnit(1, 3000, true);
  unit.codec = 9;
  const auto packets = packetizer_->Packetize(unit, {});
  const PushResult r = PushData(packets);
  EXPECT_EQ(r.kind, PushResultKind::Invalid);
  EXPECT_TRUE(r.keyFrameNeeded);
  EXPECT_TRUE(units_.empty());
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);
}

TEST_F(DepacketizerTest, LimitsOfTheConfiguration) {
  // Shards of at most 1000 bytes, at most two blocks and at most 4000 payload bytes per unit.
  DepacketizerConfig config;
  config.maxShardSize = 1000;
  config.maxBlocks = 2;
  config.maxUnitPayload = 4000;
  Recreate(config);
  NativePacketizerConfig small;
  small.shardSize = 1000;
  small.dataShardsPerBlock = 2;
  UsePacketizer(small);
  // 3900 + 64 = 3964 bytes, i.e. four 1000-byte shards, which makes two blocks of two.
  EXPECT_EQ(PushData(Packets(1, true, 3900)).kind, PushResultKind::Delivered);  // 2 blocks
  // 4100 + 64 = 4164 bytes, i.e. five shards, so a third block would be needed and the first
  // packet is refused.
  EXPECT_EQ(Push(Packets(2, true, 4100)[0]).kind, PushResultKind::Invalid);     // 3 blocks
  small.dataShardsPerBlock = 10;
  UsePacketizer(small);
  // With ten shards per block the block count is fine; only the 4001-byte payload exceeds the
  // limit of 4000.
  EXPECT_EQ(Push(Packets(3, true, 4001)[0]).kind, PushResultKind::Invalid);  // payload
  small.shardSize = 1001;
  UsePacketizer(small);
  // A 1001-byte shard exceeds maxShardSize by one byte.
  EXPECT_EQ(Push(Packets(4, true, 3000)[0]).kind, PushResultKind::Invalid);  // shard size
}

TEST_F(DepacketizerTest, BlockOffsetOffTheShardGridIsRefused) {
  // A block at 900 of a 1000-byte unit with 64-byte shards: its second data shard would
  // end at 1028, past the unit buffer (1024 bytes). Parity present, so recovery would run.
  MvtmHeader h{};
  h.magic = MvtmHeader::kMagic;
  h.version = 1;
  h.kind = kMediaKindVideo;
  h.generation = 1;
  h.frame_number = 1;
  h.unit_size = 1000;
  // 900 is not a multiple of 64 (14 × 64 = 896), so the block does not start on a shard boundary.
  h.block_offset = 900;
  h.shard_size = 64;
  h.data_shards = 2;
  h.parity_shards = 1;
  h.block_count = 1;
  const std::vector<std::byte> shard(64, std::byte{0x5A});
  h.flags = NativeShardFlags::ParityShard;
  h.shard_index = 2;
  h.payload_size = 64;
  // The parity shard is index 2 of the only block's three shards, so its marker is set; it is
  // refused before any recovery runs.
  EXPECT_EQ(Push(testing::WriteNativeRecord(h, kParityPayloadType, true, 0, 0, shard)).kind,
            PushResultKind::Invalid);
  h.flags = NativeShardFlags::DataShard;
  h.shard_index = 0;
  EXPECT_EQ(Push(testing::WriteNativeRecord(h, 96, false, 0, 0, shard)).kind,
            PushResultKind::Invalid);
  // Neither refusal leaves a unit behind.
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);
}

TEST_F(DepacketizerTest, BufferBudgetRefusesUnitsAndIsGivenBack) {
  // A 3064-byte unit takes 3600 bytes of unit buffer; parity that arrives before its block
  // is done takes 1200 more.
  Recreate({}, 8000);
  const auto first = Packets(1, true);
  const auto second = Packets(2, false);
  EXPECT_EQ(Push(first[0]).kind, PushResultKind::NewGeneration);
  EXPECT_EQ(Push(first[3]).kind, PushResultKind::Accepted);  // parity
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 4800u);
  PushResult r = Push(second[0]);
  EXPECT_EQ(r.kind, PushResultKind::Overflow);
  EXPECT_TRUE(r.keyFrameNeeded);
  // The refusal is counted once, although the second unit is pushed again below.
  EXPECT_EQ(NativeVideoDepacketizer::RefusedForMemory(dp_), 1u);
  // Completing the first unit frees all 4800 bytes, parity included, so the second unit then fits.
  PushData(first);
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);
  EXPECT_EQ(PushData(second).kind, PushResultKind::Delivered);
  EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(DepacketizerTest, DepacketizersSharingABudgetDrawOnOneAccount) {
  // Room for one 3064-byte unit (3600 bytes of unit buffer) with its parity (1200 bytes),
  // not for a second unit beside it.
  auto budget = std::make_shared<DepacketizerBudget>(8000);
  auto clock = [this] { return now_; };
  NativeVideoDepacketizerPtr first(NativeVideoDepacketizer::Create({}, clock, budget));
  NativeVideoDepacketizerPtr second(NativeVideoDepacketizer::Create({}, clock, budget));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto push = [&](const NativeVideoDepacketizerPtr& dp, const NativePacket& packet) {
    return NativeVideoDepacketizer::Push(dp.get(), packet.bytes, Callbacks());
  };
  const auto video = Packets(1, true);
  const auto audio = Packets(1, true, 3000, 0, 1, MediaKind::Audio);

  EXPECT_EQ(push(first, video[0]).kind, PushResultKind::NewGeneration);
  EXPECT_EQ(push(first, video[3]).kind, PushResultKind::Accepted);  // parity
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(first.get()), 4800u);
  EXPECT_EQ(budget->BytesInUse(), 4800u);

  // The second depacketizer holds nothing of its own, yet the account is spent.
  PushResult r = push(second, video[0]);
  EXPECT_EQ(r.kind, PushResultKind::Overflow);
  EXPECT_TRUE(r.keyFrameNeeded);
  r = push(second, audio[0]);
  EXPECT_EQ(r.kind, PushResultKind::Overflow);
  // Refused audio does not ask for a key frame; refused video does.
  EXPECT_FALSE(r.keyFrameNeeded);
  EXPECT_EQ(NativeVideoDepacketizer::RefusedForMemory(second.get()), 2u);
  EXPECT_EQ(NativeVideoDepacketizer::RefusedForMemory(first.get()), 0u);
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(second.get()), 0u);
  EXPECT_EQ(budget->BytesInUse(), 4800u);

  // The first one's unit leaves: its bytes go back and the second one may use them.
  for (const NativePacket& p : video) {
    if (!p.parity) push(first, p);
  }
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(first.get()), 0u);
  // Completing the unit on the first depacketizer returns all its bytes, parity included, to the
  // shared account.
  EXPECT_EQ(budget->BytesInUse(), 0u);
  for (const NativePacket& p : video) {
    if (!p.parity) r = push(second, p);
  }
  EXPECT_EQ(r.kind, PushResultKind::Delivered);
  // Each depacketizer delivered its own frame 1 through the fixture's callbacks, hence 1 twice.
  EXPECT_EQ(DeliveredNumbers(), (std::vector<uint64_t>{1, 1}));

  // A unit under reassembly is given back when its depacketizer goes.
  EXPECT_EQ(push(second, audio[0]).kind, PushResultKind::Accepted);  // its stream is known
  EXPECT_EQ(budget->BytesInUse(), 3600u);
  // Destroying a depacketizer returns the bytes of the unit it was assembling.
  second.reset();
  EXPECT_EQ(budget->BytesInUse(), 0u);
  EXPECT_EQ(budget->Capacity(), 8000u);
}

TEST_F(DepacketizerTest, CodecCacheStaysBoundedWhenEveryUnitUsesOtherShardCounts) {
  // Units of k data shards and one parity shard, k = 2 .. 81, each missing its first data
  // shard: every one needs a codec of its own, and each is still repaired.
  appKeyframeRecovery_ = 1;
  // Each unit uses a different shard count until the cache has had to give codecs up; the loop
  // runs one step past `pairs` to reuse the first count.
  const size_t pairs = kMaxCachedCodecs + 16;
  for (size_t n = 0; n <= pairs; ++n) {
    // The last unit uses the first pair again, whose codec was given up on the way.
    const size_t k = 2 + (n == pairs ? 0 : n);
    NativePacketizerConfig config;
    config.shardSize = 64;
    config.dataShardsPerBlock = static_cast<uint8_t>(k);
    config.parityShardsPerBlock = 1;
    UsePacketizer(config);
    const uint64_t frame = n + 1;
    // k × 64 − 64 payload bytes plus the 64-byte header make exactly k shards of 64, one block
    // with one parity shard, so k + 1 packets.
    const auto packets = Packets(frame, false, k * 64 - 64);
    ASSERT_EQ(packets.size(), k + 1);
    PushResult r;
    // Skipping packets[0] loses the first data shard, so every unit needs a repair and therefore a
    // codec for its own k.
    for (size_t i = 1; i < packets.size(); ++i) r = Push(packets[i]);
    EXPECT_EQ(r.kind, PushResultKind::Delivered) << "k=" << k;
    ASSERT_EQ(units_.size(), n + 1);
    EXPECT_TRUE(units_.back().fecRepaired);
    EXPECT_EQ(units_.back().frameNumber, frame);
    // The bound holds after every unit, not only at the end.
    EXPECT_LE(NativeVideoDepacketizer::CachedCodecs(dp_), kMaxCachedCodecs);
  }
  EXPECT_EQ(NativeVideoDepacketizer::CachedCodecs(dp_), kMaxCachedCodecs);
}

TEST_F(DepacketizerTest, ReleaseQueueWithoutUnitCallback) {
  DepacketizerConfig config;
  // Capacity 0 behaves as a queue of one unit.
  config.releaseQueueCapacity = 0;  // counts as one
  Recreate(config);
  withOnUnit_ = false;
  appKeyframeRecovery_ = 1;
  EXPECT_EQ(Deliver(1, true).kind, PushResultKind::Delivered);
  // Without onUnit the delivered unit stays queued in the depacketizer.
  EXPECT_EQ(NativeVideoDepacketizer::QueuedUnits(dp_), 1u);
  PushResult r = Deliver(2, false);
  // The queue is full, so the next unit is refused with Overflow and a key frame is asked for.
  EXPECT_EQ(r.kind, PushResultKind::Overflow);
  EXPECT_TRUE(r.keyFrameNeeded);
  // A key unit takes the place of the queued units of its stream.
  r = Deliver(3, true);
  // The key unit replaces the queued unit of its stream. The answer is still Overflow, but no key
  // frame is needed since one is now queued.
  EXPECT_EQ(r.kind, PushResultKind::Overflow);
  EXPECT_FALSE(r.keyFrameNeeded);
  EXPECT_EQ(NativeVideoDepacketizer::QueuedUnits(dp_), 1u);
}

TEST_F(DepacketizerTest, DeadlineAndExpiryOfAnIncompleteUnit) {
  EXPECT_FALSE(Deadline().has_value());
  // Three data shards and one parity shard; only the first two data shards are pushed.
  const auto packets = Packets(1, false);
  Push(packets[0]);
  now_ += 10 * kMs;
  const int64_t last = now_;
  Push(packets[1]);
  // The hold counts from the latest packet, so the deadline is back to a full 100 ms after the
  // push at +10 ms.
  EXPECT_EQ(Deadline(), 100u);
  now_ += 30 * kMs + kMs / 2;
  EXPECT_EQ(Deadline(), 70u);  // 69.5 ms rounded up
  // One nanosecond short of the hold still rounds up to 1 ms and does not expire.
  now_ = last + 100 * kMs - 1;
  EXPECT_EQ(Deadline(), 1u);
  EXPECT_FALSE(Expire().has_value());
  now_ = last + 100 * kMs;
  EXPECT_EQ(Deadline(), 0u);
  const auto r = Expire();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, PushResultKind::Lost);
  EXPECT_EQ(r->loss.unit, 1u);
  EXPECT_EQ(r->loss.reason, AssemblyLossReason::Expired);
  EXPECT_EQ(r->loss.unitsLost, 1);
  EXPECT_EQ(r->loss.unitsIncomplete, 1u);
  // Index 1 of lostByReason counts expiries.
  EXPECT_EQ(r->loss.lostByReason[1], 1u);
  EXPECT_EQ(r->loss.dataShards, 3);
  EXPECT_EQ(r->loss.dataShardsReceived, 2);
  EXPECT_EQ(r->loss.parityShards, 1);
  // An expired video unit asks for a key frame.
  EXPECT_TRUE(r->keyFrameNeeded);
  EXPECT_FALSE(Deadline().has_value());
  EXPECT_FALSE(Expire().has_value());
  // Once the unit expired, its remaining shard is Stale.
  EXPECT_EQ(Push(packets[2]).kind, PushResultKind::Stale);
}

TEST_F(DepacketizerTest, VideoKeyUnitsHaveTheirOwnHoldTime) {
  DepacketizerConfig config;
  config.holdMs = 100;
  // Video key units get 250 ms; every other unit keeps the 100 ms hold.
  config.keyHoldMs = 250;
  Recreate(config);
  struct Case {
    bool key;
    MediaKind kind;
    uint32_t hold;
  };
  const Case cases[] = {
      {true, MediaKind::Video, 250},
      {false, MediaKind::Video, 100},
      {true, MediaKind::Audio, 100},  // only video key units hold longer
  };
  uint32_t stream = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    // Each case uses a new stream so earlier units cannot change the deadline; only the first data
    // shard is pushed, leaving the unit incomplete.
    Push(Packets(1, c.key, 3000, ++stream, 1, c.kind)[0]);
    EXPECT_EQ(Deadline(), c.hold);
    // Advancing by exactly the hold makes the unit expire at its deadline.
    now_ += int64_t{c.hold} * kMs;
    const auto r = Expire();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->loss.reason, AssemblyLossReason::Expired);
    EXPECT_EQ(r->keyFrameNeeded, c.kind == MediaKind::Video);
  }
}

TEST_F(DepacketizerTest, OneExpiryPerCallInStreamOrder) {
  // Pushed in the order video 2, audio 1, video 1, all incomplete with one data shard.
  PushData(Packets(1, false, 3000, 2), 1);
  PushData(Packets(1, false, 3000, 1, 1, MediaKind::Audio), 1);
  PushData(Packets(1, false, 3000, 1), 1);
  now_ += 100 * kMs;
  std::vector<std::pair<MediaKind, uint32_t>> order;
  // keyFrameNeeded stands in for the kind, since only expired video units set it. Expiries come
  // one per call: video streams in id order first, then audio.
  while (auto r = Expire()) {
    order.emplace_back(r->keyFrameNeeded ? MediaKind::Video : MediaKind::Audio, r->streamId);
  }
  const std::vector<std::pair<MediaKind, uint32_t>> expected = {
      {MediaKind::Video, 1}, {MediaKind::Video, 2}, {MediaKind::Audio, 1}};
  EXPECT_EQ(order, expected);
}

TEST(NativeVideoDepacketizerPtr, DestroysItsDepacketizer) {
  // Created without a clock or budget argument.
  NativeVideoDepacketizerPtr owned(NativeVideoDepacketizer::Create({}));
  ASSERT_NE(owned, nullptr);
  NativePacketizer packetizer;
  const auto packets = packetizer.Packetize(MakeUnit(1, 3000, true), {});
  // Empty callbacks: the packet still starts a generation without onUnit or other hooks.
  EXPECT_EQ(NativeVideoDepacketizer::Push(owned.get(), packets[0].bytes, {}).kind,
            PushResultKind::NewGeneration);
  owned.reset();  // with a unit under reassembly; the leak checker sees the rest
}

TEST_F(DepacketizerTest, WithoutADepacketizer) {
  const auto packets = Packets(1, true);
  // Every entry point accepts a null depacketizer: Push is Invalid, Expire and NextDeadline answer
  // nullopt, and Destroy does nothing.
  EXPECT_EQ(NativeVideoDepacketizer::Push(nullptr, packets[0].bytes, Callbacks()).kind,
            PushResultKind::Invalid);
  EXPECT_FALSE(NativeVideoDepacketizer::Expire(nullptr, Callbacks()).has_value());
  EXPECT_FALSE(NativeVideoDepacketizer::NextDeadline(nullptr).has_value());
  NativeVideoDepacketizer::Destroy(nullptr);
}

TEST_F(DepacketizerTest, LossesAreCountedAsFrameDiscards) {
  auto& counters = FrameDiscardCounters::Instance();
  counters.Clear();
  // The caller counts what an answer carries.
  PushResult carried;
  // Slot 0 is not counted; slots 1 to 4 map to the expired, gap, superseded and window counters,
  // hence 1, 2, 3 and 4 below.
  carried.loss.lostByReason = {0, 1, 2, 3, 4};
  CountAssemblyLosses(carried);
  auto totals = counters.WindowTotals(FrameDiscardCounters::NowMs());
  EXPECT_EQ(totals[FrameDiscardReason::ClientAuAssemblyExpired], 1u);
  EXPECT_EQ(totals[FrameDiscardReason::ClientAuSequenceGap], 2u);
  EXPECT_EQ(totals[FrameDiscardReason::ClientAuSupersededByKeyUnit], 3u);
  EXPECT_EQ(totals[FrameDiscardReason::ClientAuAssemblyWindow], 4u);

  // A unit that expires during a call whose answer is about a repeated shard is counted by
  // the depacketizer itself, since the answer does not carry it.
  counters.Clear();
  Deliver(1, true);
  const auto two = Packets(2, false);
  const auto three = Packets(3, false);
  // Unit 2 starts at time T and unit 3 at T + 50 ms.
  Push(two[0]);
  now_ += 50 * kMs;
  Push(three[0]);
  now_ += 50 * kMs;  // 2 has reached its hold, 3 has not
  // At T + 100 ms unit 2 reaches its hold while 3 does not. The repeat of 3's shard is answered as
  // a Duplicate carrying no loss, though a key frame is still asked for.
  const PushResult r = Push(three[0]);
  EXPECT_EQ(r.kind, PushResultKind::Duplicate);
  EXPECT_EQ(r.loss.unitsLost, 0);
  EXPECT_TRUE(r.keyFrameNeeded);
  totals = counters.WindowTotals(FrameDiscardCounters::NowMs());
  // The expiry of unit 2 still shows in the counters, counted inside the depacketizer.
  EXPECT_EQ(totals[FrameDiscardReason::ClientAuAssemblyExpired], 1u);
  EXPECT_EQ(Push(two[1]).kind, PushResultKind::Stale);
}

TEST_F(DepacketizerTest, CompletedUnitMayBeChangedBeforeRelease) {
  // The hook sees the unit before ordered release: marked as a recovery unit, a non-key unit
  // that starts a stream is released instead of withheld, and clears the need for a key.
  DepacketizerCallbacks cb = Callbacks();
  // Runs on each completed unit before ordered release, so changes to flags decide how the unit is
  // released.
  cb.onUnitCompleted = [](void*, CompletedAccessUnit* unit) {
    unit->flags |= AccessUnitFlags::Recovery;
  };
  PushResult r;
  for (const NativePacket& p : Packets(1, false)) {
    if (!p.parity) r = NativeVideoDepacketizer::Push(dp_, p.bytes, cb);
  }
  EXPECT_EQ(r.kind, PushResultKind::Delivered);
  EXPECT_FALSE(r.keyFrameNeeded);
  ASSERT_EQ(units_.size(), 1u);
  // A non-key unit has no other flags, so only the Recovery bit set by the hook remains.
  EXPECT_EQ(units_[0].flags, AccessUnitFlags::Recovery);
  EXPECT_TRUE(withheld_.empty());
}

TEST(NativeVideoPacketizer, HoldsItsStateUntilDestroyed) {
  // Created with a default config; the checks read back its defaults and the first frame number.
  NativeVideoPacketizer* packetizer = NativeVideoPacketizer::Create({});
  ASSERT_NE(packetizer, nullptr);
  EXPECT_EQ(packetizer->config().value1, 1100);
  EXPECT_EQ(packetizer->config().value5, 128);
  EXPECT_EQ(packetizer->nextFrameNumber(), 1u);
  NativeVideoPacketizer::Destroy(packetizer);
  // Destroy accepts null.
  NativeVideoPacketizer::Destroy(nullptr);
}

TEST(AssemblyLossSummary, AccumulationRules) {
  AssemblyLossSummary loss;
  // unitsLost stops at 65535, while the by-reason and incomplete counts hold the full 70000.
  loss.Add(1, AssemblyLossReason::SequenceGap, {}, 70000, false);
  EXPECT_EQ(loss.unitsLost, 65535);
  EXPECT_EQ(loss.lostByReason[2], 70000u);
  EXPECT_EQ(loss.unitsIncomplete, 70000u);

  // Seven data shards received, as the assertion on dataShardsReceived below shows.
  const ShardTally tally{10, 7, 2, 1, 0};
  for (const bool gapFirst : {true, false}) {
    SCOPED_TRACE(gapFirst);
    loss.Reset();
    // In either order, the summary's unit and reason follow the lowest frame number, 18 rather
    // than 20, while counts add up: 5 + 1 = 6 lost.
    if (gapFirst) loss.Add(20, AssemblyLossReason::SequenceGap, {}, 5, false);
    loss.Add(18, AssemblyLossReason::Expired, tally, 1, false);
    if (!gapFirst) loss.Add(20, AssemblyLossReason::SequenceGap, {}, 5, false);
    EXPECT_EQ(loss.unit, 18u);
    EXPECT_EQ(loss.reason, AssemblyLossReason::Expired);
    EXPECT_EQ(loss.dataShardsReceived, 7);
    EXPECT_EQ(loss.unitsLost, 6);
  }

  loss.Reset();
  // The last argument marks units not counted as incomplete: the complete unit 5 and the rebuilt
  // unit 6 are not, while unit 7, still lacking shards, is.
  loss.Add(5, AssemblyLossReason::SupersededByKey, {10, 10, 1, 0, 0}, 1, true);
  loss.Add(6, AssemblyLossReason::SupersededByKey, {10, 9, 1, 1, 0}, 1, true);   // rebuilt
  loss.Add(7, AssemblyLossReason::SupersededByKey, {10, 9, 1, 0, 0}, 1, false);  // lacking
  EXPECT_EQ(loss.unitsIncomplete, 1u);
  // 2^40 does not fit the 32-bit incomplete count, which stops at 0xFFFFFFFF.
  loss.Add(8, AssemblyLossReason::SequenceGap, {}, uint64_t{1} << 40, false);
  EXPECT_EQ(loss.unitsIncomplete, 0xFFFFFFFFu);
  EXPECT_EQ(loss.unitsLost, 65535);
  // Gaps between 64-bit frame numbers: the sums stop at their largest values.
  loss.Add(9, AssemblyLossReason::SequenceGap, {}, UINT64_MAX - 3, false);
  EXPECT_EQ(loss.unitsLost, 65535);
  EXPECT_EQ(loss.lostByReason[2], UINT64_MAX);

  PushResult result;
  result.loss.unit = 99;
  // CopyTo overwrites the result's loss with the summary: unit 5, the lowest frame, and three
  // superseded units.
  loss.CopyTo(result);
  EXPECT_EQ(result.loss.unit, 5u);
  EXPECT_EQ(result.loss.lostByReason[3], 3u);
}

// A fixed seed makes the run the same each time. About 3% of packets are dropped, except for the
// final unit; every seventh unit's packets are shuffled, and 16 ms pass per unit, with expiries
// drained after each.
TEST_F(DepacketizerTest, RandomLossKeepsEveryUnitAccountedFor) {
  NativePacketizerConfig config;
  config.dataShardsPerBlock = 10;
  config.parityShardsPerBlock = 1;
  UsePacketizer(config);
  appKeyframeRecovery_ = 1;
  std::mt19937 random(1234);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<size_t> size(200, 40000);
  std::vector<std::vector<std::byte>> sent;
  std::array<uint64_t, 5> lost{};
  auto note = [&](const PushResult& r) {
    for (size_t i = 0; i < lost.size(); ++i) lost[i] += r.loss.lostByReason[i];
  };
  constexpr uint64_t kUnits = 300;
  for (uint64_t frame = 1; frame <= kUnits; ++frame) {
    // Key units at 1, every 60th frame and the last. The last is a key unit sent without loss, so
    // it settles every unit still waiting at the end.
    const bool key = frame == 1 || frame == kUnits || frame % 60 == 0;
    const NativeUnit unit = MakeUnit(frame, size(random), key);
    // Stored by frame number − 1, matching the index used when comparing below.
    sent.push_back(testing::BuildAccessUnit(unit));
    NativeUnitAddress address;
    address.frameNumber = frame;
    auto packets = packetizer_->Packetize(unit, address);
    if (frame % 7 == 0) std::shuffle(packets.begin(), packets.end(), random);
    for (const NativePacket& p : packets) {
      if (frame != kUnits && chance(random) < 0.03) continue;
      const PushResult r = Push(p);
      // Loss and reordering must never make a valid packet look malformed.
      ASSERT_NE(r.kind, PushResultKind::Invalid);
      note(r);
    }
    now_ += 16 * kMs;
    while (auto r = Expire()) note(*r);
  }
  // Every unit was either released in order, byte for byte, or reported lost.
  uint64_t previous = 0;
  for (const auto& unit : units_) {
    EXPECT_GT(unit.frameNumber, previous);
    previous = unit.frameNumber;
    EXPECT_EQ(unit.bytes, sent[unit.frameNumber - 1]);
  }
  EXPECT_EQ(previous, kUnits);
  const uint64_t lostTotal = std::accumulate(lost.begin(), lost.end(), uint64_t{0});
  // Each of the 300 units is either released or counted in exactly one loss slot.
  EXPECT_EQ(units_.size() + lostTotal, kUnits);
  // Fewer than a quarter, i.e. under 75 units, may be lost.
  EXPECT_LT(lostTotal, kUnits / 4);
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);
}


// A unit is assembled in a kept buffer full of old bytes: the short last shard's tail is
// cleared as the sender's, so the repair of a lost shard from parity is exact.
TEST_F(DepacketizerTest, RepairsIntoAReusedBufferFullOfOldBytes) {
  // A 65536-byte buffer filled with 0xEE is handed to the pool; the unit must be assembled in this
  // exact storage, and the data pointer is kept to check it.
  std::vector<std::byte> old(65536, std::byte{0xEE});
  const std::byte* buffer = old.data();
  NativeVideoDepacketizer::Recycle(dp_, std::move(old));
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp_), 1u);
  EXPECT_EQ(NativeVideoDepacketizer::PooledBytes(dp_), 65536u);

  // 5064 bytes make four full 1200-byte shards and a last shard of 264 bytes. The remaining 936
  // bytes of that slot would still hold 0xEE unless the depacketizer writes them as the sender
  // padded them, and the parity was computed over the sender's bytes.
  const auto packets = Packets(1, true, 5000);  // five data shards, the last one short
  ASSERT_EQ(packets.size(), 6u);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i == 1) continue;  // lost: rebuilt from parity
    Push(packets[i]);
    // The first pushed packet already takes the pooled buffer for the unit.
    EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp_), 0u);  // taken by the unit
  }
  ASSERT_EQ(units_.size(), 1u);
  const CompletedAccessUnit& unit = units_[0];
  EXPECT_TRUE(unit.fecRepaired);
  // The delivered bytes live in the recycled buffer itself.
  EXPECT_EQ(unit.bytes.data(), buffer);
  const NativeUnit sent = MakeUnit(1, 5000, true);
  ASSERT_EQ(unit.bytes.size() - unit.payloadOffset, sent.payload.size());
  EXPECT_TRUE(std::equal(sent.payload.begin(), sent.payload.end(),
                         unit.bytes.begin() + unit.payloadOffset));
}

// The pool keeps the largest buffers within its count and byte bounds.
TEST_F(DepacketizerTest, PoolKeepsTheLargestBuffersWithinItsBounds) {
  // Buffers of 1000 to kOffered × 1000 bytes, four more than the pool may keep.
  constexpr size_t kOffered = kMaxPooledUnitBuffers + 4;
  for (size_t i = 1; i <= kOffered; ++i) {
    NativeVideoDepacketizer::Recycle(dp_, std::vector<std::byte>(i * 1000));
  }
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp_), kMaxPooledUnitBuffers);
  // The kept buffers are the largest, 5000 to kOffered × 1000 bytes, which is
  // kMaxPooledUnitBuffers terms. (kMax + 9) × kMax is always even, so halving it is exact.
  const size_t largest = (5 + kOffered) * kMaxPooledUnitBuffers / 2 * 1000;  // 5 to kOffered
  EXPECT_EQ(NativeVideoDepacketizer::PooledBytes(dp_), largest);
  NativeVideoDepacketizer::Recycle(dp_, std::vector<std::byte>());  // nothing to keep
  // Larger than the pool's byte bound on its own, so it is not kept.
  NativeVideoDepacketizer::Recycle(dp_, std::vector<std::byte>(kMaxPooledUnitBytes + 1));
  NativeVideoDepacketizer::Recycle(dp_, std::vector<std::byte>(100));  // smaller than all
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp_), kMaxPooledUnitBuffers);
  EXPECT_EQ(NativeVideoDepacketizer::PooledBytes(dp_), largest);
  for (int i = 0; i < 3; ++i) {
    // Each half-size buffer is larger than any kept one; the pool drops smaller buffers to stay
    // within its byte bound, ending with two halves totalling exactly kMaxPooledUnitBytes.
    NativeVideoDepacketizer::Recycle(dp_, std::vector<std::byte>(kMaxPooledUnitBytes / 2));
    EXPECT_LE(NativeVideoDepacketizer::PooledBytes(dp_), kMaxPooledUnitBytes);
    EXPECT_LE(NativeVideoDepacketizer::PooledBuffers(dp_), kMaxPooledUnitBuffers);
  }
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp_), 2u);
  EXPECT_EQ(NativeVideoDepacketizer::PooledBytes(dp_), kMaxPooledUnitBytes);
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp_), 0u);  // kept buffers hold no unit
}

// Bytes a unit callback leaves in the unit come back for the next unit, charged to the
// budget while kept; they give way to units when the budget runs short.
TEST_F(DepacketizerTest, UnitBytesLeftByTheCallbackAreReusedWithinTheBudget) {
  std::vector<const std::byte*> seen;
  DepacketizerCallbacks keep;
  keep.userData = &seen;
  // Records only the buffer address and leaves the bytes in the unit, so the depacketizer keeps
  // them.
  keep.onUnit = [](void* user, CompletedAccessUnit* unit) {
    static_cast<std::vector<const std::byte*>*>(user)->push_back(unit->bytes.data());
  };
  // Lets the non-key frames 2 and 3 be released, which they must be to hand their buffer back.
  keep.appKeyframeRecovery = 1;
  // Room for one 3600-byte unit buffer kept and a second one in use, not for a third.
  auto budget = std::make_shared<DepacketizerBudget>(8000);
  NativeVideoDepacketizerPtr dp(
      NativeVideoDepacketizer::Create({}, [this] { return now_; }, budget));
  ASSERT_NE(dp, nullptr);
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    for (const NativePacket& p : Packets(frame, frame == 1)) {
      if (!p.parity) NativeVideoDepacketizer::Push(dp.get(), p.bytes, keep);
    }
    // After each unit the one buffer is pooled again: 3600 bytes kept, nothing buffered, and the
    // account charged for the kept bytes.
    EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp.get()), 1u);
    EXPECT_EQ(NativeVideoDepacketizer::PooledBytes(dp.get()), 3600u);
    EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(dp.get()), 0u);
    EXPECT_EQ(budget->BytesInUse(), 3600u);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);

  // A 6000-byte unit fits the budget only once the kept buffer is given back.
  const auto larger = Packets(4, false, 5900);
  EXPECT_EQ(NativeVideoDepacketizer::Push(dp.get(), larger[0].bytes, keep).kind,
            PushResultKind::Accepted);
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(dp.get()), 0u);
  // The kept buffer is given back instead of refusing the unit.
  EXPECT_EQ(NativeVideoDepacketizer::RefusedForMemory(dp.get()), 0u);
  EXPECT_EQ(budget->BytesInUse(), 6000u);
  dp.reset();
  EXPECT_EQ(budget->BytesInUse(), 0u);

  // Kept buffers go back with their depacketizer too.
  NativeVideoDepacketizerPtr other(
      NativeVideoDepacketizer::Create({}, [this] { return now_; }, budget));
  NativeVideoDepacketizer::Recycle(other.get(), std::vector<std::byte>(5000));
  // Kept bytes are charged to the account as soon as they are pooled.
  EXPECT_EQ(budget->BytesInUse(), 5000u);
  // 5000 + 4000 = 9000 exceeds 8000, so the second buffer is not kept.
  NativeVideoDepacketizer::Recycle(other.get(), std::vector<std::byte>(4000));  // no room
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(other.get()), 1u);
  other.reset();
  EXPECT_EQ(budget->BytesInUse(), 0u);
}

// A buffer kept by one depacketizer never costs another's unit its room: the unit is
// taken, and the keeper gives its buffers back at its next call while the account is over.
TEST_F(DepacketizerTest, KeptBuffersOfOneDepacketizerGiveWayToAnothersUnits) {
  // Room for one 3600-byte unit buffer, not for a kept one beside a unit in use.
  auto budget = std::make_shared<DepacketizerBudget>(4000);
  auto clock = [this] { return now_; };
  NativeVideoDepacketizerPtr first(NativeVideoDepacketizer::Create({}, clock, budget));
  NativeVideoDepacketizerPtr second(NativeVideoDepacketizer::Create({}, clock, budget));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Kept by the first depacketizer and charged to the shared account.
  NativeVideoDepacketizer::Recycle(first.get(), std::vector<std::byte>(3600));
  EXPECT_EQ(budget->KeptBytes(), 3600u);
  const auto unit = Packets(1, true);
  EXPECT_EQ(NativeVideoDepacketizer::Push(second.get(), unit[0].bytes, Callbacks()).kind,
            PushResultKind::NewGeneration);
  EXPECT_EQ(NativeVideoDepacketizer::RefusedForMemory(second.get()), 0u);
  // The second depacketizer's unit takes its 3600 bytes even though the kept buffer already fills
  // the account.
  EXPECT_EQ(NativeVideoDepacketizer::BufferedBytes(second.get()), 3600u);
  // Kept 3600 plus 3600 in use exceeds 4000.
  EXPECT_TRUE(budget->OverCommitted());
  // Kept buffers are refused while units fill the account, and shed at the next call.
  NativeVideoDepacketizer::Recycle(second.get(), std::vector<std::byte>(1200));
  // While the account is over, nothing more is kept.
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(second.get()), 0u);
  // Nothing is waiting on the first depacketizer, so Expire answers nullopt; the call still makes
  // it shed its kept buffer.
  EXPECT_FALSE(NativeVideoDepacketizer::Expire(first.get(), Callbacks()));
  EXPECT_EQ(NativeVideoDepacketizer::PooledBuffers(first.get()), 0u);
  EXPECT_EQ(budget->KeptBytes(), 0u);
  // Only the second depacketizer's unit remains charged.
  EXPECT_EQ(budget->BytesInUse(), 3600u);
  EXPECT_FALSE(budget->OverCommitted());
  second.reset();
  // Destroying the second depacketizer returns the last 3600 bytes.
  EXPECT_EQ(budget->BytesInUse(), 0u);
}

}  // namespace
}  // namespace zorvan::protocol
