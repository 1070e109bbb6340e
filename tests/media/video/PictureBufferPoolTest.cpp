// The shared pool of picture buffers: what comes back is lent again for the same size,
// what it keeps idle stays within its bounds, and it lives as long as a holder does.
#include "media/video/PictureBufferPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zorvanesse::media {
namespace {

using Lease = PictureBufferPool::Lease;

TEST(PictureBufferPool, LendsTheBufferGivenBackLastForItsSizeAndZeroesNewOnes) {
  const auto pool = std::make_shared<PictureBufferPool>();
  Lease* luma = pool->Lend(4096 + 1);
  Lease* chroma = pool->Lend(1024);
  ASSERT_TRUE(luma && chroma);
  for (Lease* lease : {luma, chroma}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lease->data) % PictureBufferPool::kAlignment, 0u);
    EXPECT_TRUE(std::all_of(lease->data, lease->data + lease->bytes, [](uint8_t b) { return b == 0; }));
  }
  luma->data[0] = 7;
  uint8_t* const lumaData = luma->data;
  uint8_t* const chromaData = chroma->data;
  PictureBufferPool::Return(chroma);
  PictureBufferPool::Return(luma);

  Lease* again = pool->Lend(4096 + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, lumaData) << "the buffer of that size comes back";
  EXPECT_EQ(again->data[0], 7) << "a buffer lent again is not cleared";
  Lease* other = pool->Lend(2048);
  ASSERT_TRUE(other);
  EXPECT_NE(other->data, chromaData) << "no buffer of another size is lent";
  PictureBufferPool::Return(again);
  PictureBufferPool::Return(other);

  const auto stats = pool->Statistics();
  EXPECT_EQ(stats.allocated, 3u);
  EXPECT_EQ(stats.reused, 1u);
  EXPECT_EQ(stats.idleBuffers, 3u);
  EXPECT_EQ(stats.idleBytes, std::size_t{4096 + 1 + 1024 + 2048});
}

// Idle buffers beyond either bound are freed, those given back longest ago first; a buffer
// larger than the whole byte bound is not kept at all.
TEST(PictureBufferPool, KeepsIdleBuffersWithinItsBounds) {
  const struct {
    const char* name;
    std::size_t maxBytes;
    std::size_t maxBuffers;
    std::vector<std::size_t> returned;  // sizes, in the order they come back
    std::vector<std::size_t> kept;      // the sizes lent again without a new buffer
  } cases[] = {
      {"within both bounds", 10000, 4, {1000, 2000, 3000}, {1000, 2000, 3000}},
      {"byte bound: the oldest go", 5000, 8, {1000, 2000, 3000}, {2000, 3000}},
      {"count bound: the oldest go", 100000, 2, {1000, 2000, 3000}, {2000, 3000}},
      {"larger than the byte bound", 2500, 8, {1000, 3000}, {1000}},
  };
  for (const auto& c : cases) {
    const auto pool = std::make_shared<PictureBufferPool>(c.maxBytes, c.maxBuffers);
    std::vector<Lease*> leases;
    for (const std::size_t bytes : c.returned) leases.push_back(pool->Lend(bytes));
    for (Lease* lease : leases) PictureBufferPool::Return(lease);
    const auto idle = pool->Statistics();
    EXPECT_LE(idle.idleBytes, c.maxBytes) << c.name;
    EXPECT_LE(idle.idleBuffers, c.maxBuffers) << c.name;
    leases.clear();
    for (const std::size_t bytes : c.returned) leases.push_back(pool->Lend(bytes));
    EXPECT_EQ(pool->Statistics().reused, c.kept.size()) << c.name;
    for (Lease* lease : leases) PictureBufferPool::Return(lease);
    std::size_t keptBytes = 0;
    for (const std::size_t bytes : c.kept) keptBytes += bytes;
    EXPECT_EQ(idle.idleBytes, keptBytes) << c.name;
  }
}

// Decoders share one pool while any holds it; a buffer still lent keeps the pool alive, and
// once nothing holds it the next decoder starts a new one.
TEST(PictureBufferPool, SharedPoolLivesAsLongAsAHolder) {
  std::weak_ptr<PictureBufferPool> watched;
  Lease* outstanding = nullptr;
  {
    const auto first = PictureBufferPool::Shared();
    EXPECT_EQ(PictureBufferPool::Shared(), first);
    watched = first;
    outstanding = first->Lend(64);
    ASSERT_TRUE(outstanding);
  }
  EXPECT_FALSE(watched.expired()) << "a lent buffer keeps its pool";
  EXPECT_EQ(PictureBufferPool::Shared(), watched.lock());
  PictureBufferPool::Return(outstanding);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(PictureBufferPool::Shared()->Statistics().allocated, 0u) << "a new pool";
}

}  // namespace
}  // namespace zorvanesse::media
