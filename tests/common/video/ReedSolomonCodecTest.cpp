// Reed-Solomon codec: field and matrix golden values, the limits of Create and
// Decode, every kernel variant this machine runs (region and fused dot-product
// kernels) against the portable one and against bit-serial products, and parity and
// repair over random blocks with ISA-L as the independent oracle: its parity comes from
// a matrix built with ISA-L's own field arithmetic, never from the codec's.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/video/CpuFeatures.h"
#include "common/video/ReedSolomonCodec.h"
#include "support/Allocations.h"

namespace zorvan {
namespace {

using Bytes = std::vector<uint8_t>;

struct CodecDeleter {
  void operator()(ReedSolomonCodec* codec) const { ReedSolomonCodec::Release(codec); }
};
using CodecPtr = std::unique_ptr<ReedSolomonCodec, CodecDeleter>;

std::vector<GfVariant> RunnableVariants() {
  std::vector<GfVariant> variants;
  for (int i = 0; i < kGfVariantCount; ++i) {
    const auto v = static_cast<GfVariant>(i);
    if (GfVariantAvailable(v)) variants.push_back(v);
  }
  return variants;
}

// The parity matrix of k data and m parity shards, built with ISA-L's field inverse
// alone: the Cauchy matrix whose row i, column j holds 1 / (x_i + y_j) with x_i = i and
// y_j = m + j (addition in GF(2^8) is XOR). ISA-L's gf_gen_cauchy1_matrix puts the data
// columns first (1 / (k + i + j)), so it is not this matrix unless k = m.
Bytes IsalParityMatrix(int k, int m) {
  Bytes matrix(size_t(m) * size_t(k));
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < k; ++j)
      matrix[size_t(i) * k + j] = gf_inv(static_cast<uint8_t>(i ^ (m + j)));
  }
  return matrix;
}

// ISA-L's parity of `data` (k shards of `size` bytes) under `matrix` (m rows of k).
void IsalEncode(const Bytes& matrix, int k, int m, int size, uint8_t** data, uint8_t** parity) {
  Bytes tables(size_t(k) * m * 32);
  ec_init_tables(k, m, const_cast<uint8_t*>(matrix.data()), tables.data());
  ec_encode_data(size, k, m, tables.data(), data, parity);
}

// A block of k + m separately allocated shards, so that ASan sees any write outside
// a shard, with the parity computed by ISA-L from the independently built matrix.
struct Block {
  int k = 0;
  int m = 0;
  std::vector<Bytes> shards;

  Block(const ReedSolomonCodec& codec, int size, std::mt19937& rng)
      : k(codec.dataShards), m(codec.parityShards) {
    shards.assign(k + m, Bytes(size));
    for (int j = 0; j < k; ++j) {
      for (auto& b : shards[j]) b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t*> data, parity;
    for (int j = 0; j < k; ++j) data.push_back(shards[j].data());
    for (int i = 0; i < m; ++i) parity.push_back(shards[k + i].data());
    IsalEncode(IsalParityMatrix(k, m), k, m, size, data.data(), parity.data());
  }

  std::vector<uint8_t*> Pointers() {
    std::vector<uint8_t*> p;
    for (auto& s : shards) p.push_back(s.data());
    return p;
  }
};

// Declared first so that it is the first use of the product table in this program:
// threads creating their first codecs at once all see the one filled table.
TEST(ReedSolomonField, FirstCodecsCreatedConcurrentlyShareOneTable) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&good] {
      CodecPtr codec(ReedSolomonCodec::Create(3, 2));
      uint8_t d0 = 0x10, d1 = 0x20, d2 = 0x30, p0 = 0xEF, p1 = 0x10;
      uint8_t* table[] = {&d0, &d1, &d2, &p0, &p1};
      const uint8_t missing[] = {1, 0, 1, 0, 0};
      d0 = d2 = 0;
      if (codec && ReedSolomonCodec::Decode(codec.get(), table, missing, 5, 1) == 0 && d0 == 0x10 &&
          d2 == 0x30 && GfMulTable[0x53 * 256 + 0xCA] == 0x8F) {
        good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(ReedSolomonField, ProductTableMatchesGoldenValuesAndIsal) {
  GfKernels kernels;
  SelectGfKernels(&kernels);
  EXPECT_EQ(GfMulTable[0x02 * 256 + 0x80], 0x1D);
  EXPECT_EQ(GfMulTable[0x53 * 256 + 0xCA], 0x8F);
  int mismatches = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      mismatches +=
          GfMulTable[a * 256 + b] != gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ReedSolomonCodec, ParityMatrixGoldenRows) {
  CodecPtr c21(ReedSolomonCodec::Create(2, 1));
  ASSERT_TRUE(c21);
  EXPECT_EQ(Bytes(c21->ParityMatrix(), c21->ParityMatrix() + 2), (Bytes{0x01, 0x8E}));
  CodecPtr c32(ReedSolomonCodec::Create(3, 2));
  ASSERT_TRUE(c32);
  EXPECT_EQ(Bytes(c32->ParityMatrix(), c32->ParityMatrix() + 6),
            (Bytes{0x8E, 0xF4, 0x47, 0xF4, 0x8E, 0xA7}));
  // The oracle agrees: ISA-L with the matrix built from its own field inverse encodes
  // 10 20 30 to EF 10.
  Bytes matrix = IsalParityMatrix(3, 2), tables(3 * 2 * 32);
  EXPECT_EQ(matrix, (Bytes{0x8E, 0xF4, 0x47, 0xF4, 0x8E, 0xA7}));
  ec_init_tables(3, 2, matrix.data(), tables.data());
  uint8_t d[3] = {0x10, 0x20, 0x30}, q[2] = {0, 0};
  uint8_t* data[3] = {&d[0], &d[1], &d[2]};
  uint8_t* parity[2] = {&q[0], &q[1]};
  ec_encode_data_base(1, 3, 2, tables.data(), data, parity);
  EXPECT_EQ(q[0], 0xEF);
  EXPECT_EQ(q[1], 0x10);
}

// The codec's matrix is the Cauchy matrix that ISA-L's arithmetic builds, for shapes
// from the smallest to the largest, and it is an erasure code: when up to m data shards
// are lost, the rows of the surviving data (identity rows) and of the parity taken in
// their place form a matrix that ISA-L's inversion finds invertible.
TEST(ReedSolomonCodec, ParityMatrixIsTheCauchyMatrixIsalBuilds) {
  const std::pair<int, int> shapes[] = {{1, 1},   {2, 1},   {3, 2},    {4, 2},   {10, 2},
                                        {20, 4},  {7, 9},   {32, 7},   {50, 10}, {128, 127},
                                        {254, 1}, {1, 254}, {100, 154}};
  for (const auto& [k, m] : shapes) {
    CodecPtr codec(ReedSolomonCodec::Create(k, m));
    ASSERT_TRUE(codec) << k << "+" << m;
    EXPECT_EQ(Bytes(codec->ParityMatrix(), codec->ParityMatrix() + size_t(m) * k),
              IsalParityMatrix(k, m))
        << k << "+" << m;
  }
  std::mt19937 rng(99);
  for (const auto& [k, m] : {std::pair{3, 2}, std::pair{10, 4}, std::pair{20, 7}}) {
    const Bytes parity = IsalParityMatrix(k, m);
    for (int trial = 0; trial < 50; ++trial) {
      // Lose t data shards and keep the first t parity rows in their place.
      const int t = 1 + int(rng() % m);
      std::vector<int> order(k);
      for (int j = 0; j < k; ++j) order[j] = j;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<bool> lost(k, false);
      for (int s = 0; s < std::min(t, k); ++s) lost[order[s]] = true;
      Bytes square(size_t(k) * k, 0), inverse(size_t(k) * k);
      int next = 0;
      for (int j = 0; j < k; ++j) {
        if (lost[j]) {
          std::copy_n(parity.begin() + size_t(next++) * k, k, square.begin() + size_t(j) * k);
        } else {
          square[size_t(j) * k + j] = 1;
        }
      }
      EXPECT_EQ(gf_invert_matrix(square.data(), inverse.data(), k), 0)
          << k << "+" << m << " trial " << trial;
    }
  }
}

TEST(ReedSolomonCodec, CreateAcceptsOnlyCountsInRange) {
  struct Case {
    int k, m;
    bool ok;
  };
  const Case cases[] = {{1, 1, true},    {254, 1, true}, {1, 254, true},  {128, 127, true},
                        {0, 1, false},   {1, 0, false},  {255, 1, false}, {200, 56, false},
                        {256, 1, false}, {-1, 4, false}, {4, -1, false},  {1, 255, false}};
  for (const Case& c : cases) {
    CodecPtr codec(ReedSolomonCodec::Create(c.k, c.m));
    EXPECT_EQ(codec != nullptr, c.ok) << c.k << "+" << c.m;
    if (!codec) continue;
    EXPECT_EQ(codec->dataShards, c.k);
    EXPECT_EQ(codec->parityShards, c.m);
    EXPECT_EQ(codec->totalShards, c.k + c.m);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(codec.get()) % codec->kernels.width, 0u);
  }
}

TEST(ReedSolomonCodec, AlignedAllocIsZeroedAlignedAndRounded) {
  for (size_t alignment : {8u, 16u, 32u, 64u}) {
    void* block = ReedSolomonCodec::AlignedAlloc(100, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    const auto* bytes = static_cast<const uint8_t*>(block);
    // The rounded size is usable (ASan would report a read past the block).
    const size_t rounded = (100 + alignment - 1) / alignment * alignment;
    EXPECT_EQ(Bytes(bytes, bytes + rounded), Bytes(rounded, 0));
    std::free(block);
  }
  EXPECT_EQ(ReedSolomonCodec::AlignedAlloc(64, 48), nullptr);  // not a power of two
}

// The worked examples: one byte per shard, lost data rebuilt from parity.
TEST(ReedSolomonCodec, DecodeGoldenBlocks) {
  struct Case {
    int k, m;
    Bytes shards;   // data then parity, 0x00 where lost
    Bytes missing;  // flags
    Bytes expected;
  };
  const Case cases[] = {
      {2, 1, {0x00, 0x01, 0x8F}, {1, 0, 0}, {0x01, 0x01, 0x8F}},
      {2, 1, {0x01, 0x00, 0x8F}, {0, 1, 0}, {0x01, 0x01, 0x8F}},
      {3, 2, {0x00, 0x20, 0x00, 0xEF, 0x10}, {1, 0, 1, 0, 0}, {0x10, 0x20, 0x30, 0xEF, 0x10}},
      {3, 2, {0x10, 0x00, 0x30, 0x00, 0x10}, {0, 1, 0, 1, 0}, {0x10, 0x20, 0x30, 0x00, 0x10}},
  };
  for (const GfVariant variant : RunnableVariants()) {
    for (const Case& c : cases) {
      CodecPtr codec(ReedSolomonCodec::CreateWithVariant(c.k, c.m, variant));
      ASSERT_TRUE(codec);
      Bytes bytes = c.shards;
      std::vector<uint8_t*> table;
      for (auto& b : bytes) table.push_back(&b);
      EXPECT_EQ(ReedSolomonCodec::Decode(codec.get(), table.data(), c.missing.data(), c.k + c.m, 1),
                0);
      EXPECT_EQ(bytes, c.expected) << GfVariantName(variant) << " " << c.k << "+" << c.m;
    }
  }
}

TEST(ReedSolomonCodec, DecodeRefusalsLeaveEveryRegionUnchanged) {
  CodecPtr codec(ReedSolomonCodec::Create(4, 2));
  ASSERT_TRUE(codec);
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    Bytes missing;
    int shardCount;
    int shardSize;
    bool nullCodec = false, nullShards = false, nullMissing = false, nullPresentShard = false;
  };
  const Case cases[] = {
      {"more lost data than parity present", {1, 1, 0, 0, 0, 1}, 6, 32},
      {"three lost, two parity", {1, 1, 1, 0, 0, 0}, 6, 32},
      {"shard count one below k + m", {1, 0, 0, 0, 0, 0}, 5, 32},
      {"shard size 0", {1, 0, 0, 0, 0, 0}, 6, 0},
      {"negative shard size", {1, 0, 0, 0, 0, 0}, 6, -5},
      {"null codec", {1, 0, 0, 0, 0, 0}, 6, 32, true},
      {"null shard table", {1, 0, 0, 0, 0, 0}, 6, 32, false, true},
      {"null missing flags", {1, 0, 0, 0, 0, 0}, 6, 32, false, false, true},
      {"null region of a present shard", {1, 0, 0, 0, 0, 0}, 6, 32, false, false, false, true},
  };
  for (const Case& c : cases) {
    Block block(*codec, 32, rng);
    const std::vector<Bytes> before = block.shards;
    std::vector<uint8_t*> table = block.Pointers();
    if (c.nullPresentShard) table[2] = nullptr;
    EXPECT_EQ(ReedSolomonCodec::Decode(
                  c.nullCodec ? nullptr : codec.get(), c.nullShards ? nullptr : table.data(),
                  c.nullMissing ? nullptr : c.missing.data(), c.shardCount, c.shardSize),
              -1)
        << c.name;
    EXPECT_EQ(block.shards, before) << c.name;
  }
}

TEST(ReedSolomonCodec, DecodeWithNoDataLostChangesNothing) {
  CodecPtr codec(ReedSolomonCodec::Create(5, 3));
  ASSERT_TRUE(codec);
  std::mt19937 rng(11);
  Block block(*codec, 40, rng);
  const std::vector<Bytes> before = block.shards;
  std::vector<uint8_t*> table = block.Pointers();
  table[5] = table[6] = table[7] = nullptr;  // every parity shard lost
  const Bytes missing = {0, 0, 0, 0, 0, 1, 1, 1};
  EXPECT_EQ(ReedSolomonCodec::Decode(codec.get(), table.data(), missing.data(), 8, 40), 0);
  EXPECT_EQ(block.shards, before);
}

// Every variant gives the bytes of the portable one (whose table matches ISA-L),
// for lengths around each vector width, at every kind of address alignment, and
// touches nothing outside the destination region.
TEST(ReedSolomonKernels, EveryVariantMatchesPortable) {
  GfKernels portable;
  ASSERT_TRUE(GfKernelsFor(GfVariant::Portable, &portable));
  const size_t lengths[] = {0,  1,  7,  8,   15,  16,  17,  31,  32,  33,  47,   48,  63,
                            64, 65, 95, 127, 128, 129, 255, 256, 257, 300, 1200, 1400};
  const uint8_t constants[] = {0, 1, 2, 3, 0x1D, 0x53, 0x80, 0x8E, 0xCA, 0xFE, 0xFF};
  const size_t dstOffsets[] = {0, 1, 9, 16, 33, 63};  // from a 64-byte boundary
  constexpr size_t kSpan = 1400 + 128;
  std::unique_ptr<uint8_t, decltype(&std::free)> srcBlock(
      static_cast<uint8_t*>(ReedSolomonCodec::AlignedAlloc(kSpan, 64)), &std::free);
  std::unique_ptr<uint8_t, decltype(&std::free)> dstBlock(
      static_cast<uint8_t*>(ReedSolomonCodec::AlignedAlloc(kSpan, 64)), &std::free);
  ASSERT_TRUE(srcBlock && dstBlock);
  std::mt19937 rng(3);
  Bytes dstInit(kSpan);
  for (size_t i = 0; i < kSpan; ++i) srcBlock.get()[i] = static_cast<uint8_t>(rng());
  for (auto& b : dstInit) b = static_cast<uint8_t>(rng());

  for (const GfVariant variant : RunnableVariants()) {
    GfKernels k;
    ASSERT_TRUE(GfKernelsFor(variant, &k));
    for (const size_t dOff : dstOffsets) {
      const size_t sOff = (dOff * 7 + 3) % 64;
      const uint8_t* src = srcBlock.get() + sOff;
      uint8_t* dst = dstBlock.get() + dOff;
      for (const size_t n : lengths) {
        for (const uint8_t c : constants) {
          const std::string where = std::string(GfVariantName(variant)) +
                                    " n=" + std::to_string(n) + " c=" + std::to_string(c) +
                                    " dst+" + std::to_string(dOff);
          // MulAdd, in the middle of a larger buffer.
          Bytes want(dstInit);
          for (size_t i = 0; i < n; ++i) want[dOff + i] ^= gf_mul(c, src[i]);
          std::copy(dstInit.begin(), dstInit.end(), dstBlock.get());
          k.MulAdd(dst, src, c, n);
          ASSERT_EQ(Bytes(dstBlock.get(), dstBlock.get() + kSpan), want) << "MulAdd " << where;
          // Mul, into a buffer of exactly n bytes.
          Bytes mulWant(n), mulGot(n);
          portable.Mul(mulWant.data(), src, c, n);
          k.Mul(mulGot.data(), src, c, n);
          ASSERT_EQ(mulGot, mulWant) << "Mul " << where;
          // MulInPlace.
          std::copy(src, src + n, dst);
          k.MulInPlace(dst, c, n);
          ASSERT_EQ(Bytes(dst, dst + n), mulWant) << "MulInPlace " << where;
        }
      }
    }
  }
}

// Bit-serial product modulo 0x11D: shares nothing with the codec's tables.
uint8_t SlowMul(uint8_t a, uint8_t b) {
  unsigned x = a, product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

// The fused kernels of every variant against the portable one and against sums of
// bit-serial products: output counts around each pass size (1 to 17), source counts
// odd and even, lengths around every vector width and step, coefficients that
// include 0 and 1, regions at odd offsets, each one separately allocated so that
// ASan sees a byte read or written past its end.
TEST(ReedSolomonKernels, DotProductEveryVariantMatchesPortableAndBitSerialSums) {
  struct Shape {
    int outputs, sources;
  };
  const Shape shapes[] = {{1, 1},  {1, 2}, {2, 3}, {3, 10}, {4, 7},   {5, 5},
                          {6, 16}, {7, 9}, {8, 4}, {9, 11}, {10, 50}, {17, 3}};
  const size_t lengths[] = {1, 15, 16, 17, 33, 64, 65, 127, 129, 255, 256, 257, 1200};
  std::mt19937 rng(29);
  for (const Shape& shape : shapes) {
    for (const size_t n : lengths) {
      // Inputs, with an odd offset into each allocation.
      std::vector<Bytes> sourceBytes(shape.sources, Bytes(n + 3));
      std::vector<const uint8_t*> sources;
      for (auto& b : sourceBytes) {
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        sources.push_back(b.data() + 3);
      }
      Bytes coefficients(size_t(shape.outputs) * shape.sources);
      for (size_t i = 0; i < coefficients.size(); ++i) {
        coefficients[i] = i % 7 == 0 ? uint8_t(i % 2) : static_cast<uint8_t>(rng());
      }
      std::vector<Bytes> initial(shape.outputs, Bytes(n));
      for (auto& b : initial) {
        for (auto& x : b) x = static_cast<uint8_t>(rng());
      }
      std::vector<Bytes> sums(shape.outputs, Bytes(n, 0));
      for (int o = 0; o < shape.outputs; ++o) {
        for (int j = 0; j < shape.sources; ++j) {
          const uint8_t c = coefficients[size_t(o) * shape.sources + j];
          for (size_t i = 0; i < n; ++i) sums[o][i] ^= SlowMul(c, sources[j][i]);
        }
      }
      for (const GfVariant variant : RunnableVariants()) {
        GfKernels k;
        ASSERT_TRUE(GfKernelsFor(variant, &k));
        for (const bool add : {false, true}) {
          std::vector<Bytes> outputBytes(shape.outputs, Bytes(n + 1));
          std::vector<uint8_t*> outputs;
          for (int o = 0; o < shape.outputs; ++o) {
            std::copy(initial[o].begin(), initial[o].end(), outputBytes[o].begin() + 1);
            outputs.push_back(outputBytes[o].data() + 1);
          }
          (add ? k.DotProductAdd : k.DotProduct)(outputs.data(), shape.outputs, sources.data(),
                                                 shape.sources, coefficients.data(), n);
          for (int o = 0; o < shape.outputs; ++o) {
            Bytes want = sums[o];
            if (add) {
              for (size_t i = 0; i < n; ++i) want[i] ^= initial[o][i];
            }
            ASSERT_EQ(Bytes(outputs[o], outputs[o] + n), want)
                << GfVariantName(variant) << (add ? " DotProductAdd " : " DotProduct ")
                << shape.outputs << "x" << shape.sources << " n=" << n << " output " << o;
            EXPECT_EQ(outputBytes[o][0], 0) << "byte before output " << o << " written";
          }
        }
      }
    }
  }
}

// The widest shapes the interface allows: 255 sources into one output, and one
// source into 255 outputs.
TEST(ReedSolomonKernels, DotProductAtMostShards) {
  std::mt19937 rng(31);
  constexpr int kMost = 255;
  constexpr size_t kLength = 70;
  std::vector<Bytes> sourceBytes(kMost, Bytes(kLength));
  std::vector<const uint8_t*> sources;
  for (auto& b : sourceBytes) {
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    sources.push_back(b.data());
  }
  Bytes coefficients(kMost);
  for (auto& c : coefficients) c = static_cast<uint8_t>(rng());
  Bytes wide(kLength, 0);
  for (int j = 0; j < kMost; ++j) {
    for (size_t i = 0; i < kLength; ++i) wide[i] ^= SlowMul(coefficients[j], sources[j][i]);
  }
  for (const GfVariant variant : RunnableVariants()) {
    GfKernels k;
    ASSERT_TRUE(GfKernelsFor(variant, &k));
    Bytes out(kLength);
    uint8_t* output = out.data();
    k.DotProduct(&output, 1, sources.data(), kMost, coefficients.data(), kLength);
    EXPECT_EQ(out, wide) << GfVariantName(variant) << " 255 sources";
    std::vector<Bytes> many(kMost, Bytes(kLength));
    std::vector<uint8_t*> outputs;
    for (auto& b : many) outputs.push_back(b.data());
    k.DotProduct(outputs.data(), kMost, sources.data(), 1, coefficients.data(), kLength);
    for (int o = 0; o < kMost; ++o) {
      Bytes want(kLength);
      for (size_t i = 0; i < kLength; ++i) want[i] = SlowMul(coefficients[o], sources[0][i]);
      ASSERT_EQ(many[o], want) << GfVariantName(variant) << " 255 outputs, output " << o;
    }
  }
}

// A single output may be one of its own sources: every vector is loaded before it
// is stored, the last partial one included.
TEST(ReedSolomonKernels, DotProductIntoOneOfItsSources) {
  std::mt19937 rng(41);
  for (const size_t n : {size_t{5}, size_t{16}, size_t{47}, size_t{100}, size_t{1200}}) {
    std::vector<Bytes> sourceBytes(3, Bytes(n));
    for (auto& b : sourceBytes) {
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    }
    const Bytes coefficients = {0x53, 0x02, 0xCA};
    Bytes want(n, 0);
    for (int j = 0; j < 3; ++j) {
      for (size_t i = 0; i < n; ++i) want[i] ^= SlowMul(coefficients[j], sourceBytes[j][i]);
    }
    for (const GfVariant variant : RunnableVariants()) {
      GfKernels k;
      ASSERT_TRUE(GfKernelsFor(variant, &k));
      std::vector<Bytes> work = sourceBytes;
      const uint8_t* sources[] = {work[0].data(), work[1].data(), work[2].data()};
      uint8_t* output = work[1].data();
      k.DotProduct(&output, 1, sources, 3, coefficients.data(), n);
      EXPECT_EQ(work[1], want) << GfVariantName(variant) << " n=" << n;
    }
  }
}

// Parity that does not belong to the data (a corrupted shard): whatever Decode
// rebuilds must still satisfy, with bit-serial products, the equations of the parity
// rows it used (the first present ones), which have one solution only; so every
// variant gives the same bytes, and the ones any exact solver would give.
TEST(ReedSolomonCodec, DecodeOfInconsistentParitySolvesTheUsedRows) {
  struct Config {
    int k, m, size;
  };
  const Config configs[] = {{3, 2, 17}, {10, 2, 100}, {20, 4, 65}, {12, 7, 33}};
  std::mt19937 rng(37);
  for (const Config& cfg : configs) {
    std::vector<Bytes> shards(cfg.k + cfg.m, Bytes(cfg.size));
    for (auto& s : shards) {
      for (auto& b : s) b = static_cast<uint8_t>(rng());  // parity unrelated to the data
    }
    Bytes missing(cfg.k + cfg.m, 0);
    const int t = cfg.m - 1;
    for (int s = 0; s < t; ++s) missing[(s * 5 + 1) % cfg.k] = 1;
    missing[cfg.k] = 1;  // the first parity shard is lost: rows 1 to t are used
    Bytes first;
    for (const GfVariant variant : RunnableVariants()) {
      CodecPtr codec(ReedSolomonCodec::CreateWithVariant(cfg.k, cfg.m, variant));
      ASSERT_TRUE(codec);
      std::vector<Bytes> work = shards;
      std::vector<uint8_t*> table;
      for (auto& s : work) table.push_back(s.data());
      ASSERT_EQ(ReedSolomonCodec::Decode(codec.get(), table.data(), missing.data(), cfg.k + cfg.m,
                                         cfg.size),
                0);
      for (int row = 1; row <= t; ++row) {
        Bytes parity(cfg.size, 0);
        for (int j = 0; j < cfg.k; ++j) {
          const uint8_t c = codec->ParityMatrix()[row * cfg.k + j];
          for (int i = 0; i < cfg.size; ++i) parity[i] ^= SlowMul(c, work[j][i]);
        }
        ASSERT_EQ(parity, work[cfg.k + row])
            << GfVariantName(variant) << " " << cfg.k << "+" << cfg.m << " row " << row;
      }
      Bytes all;
      for (int j = 0; j < cfg.k; ++j) all.insert(all.end(), work[j].begin(), work[j].end());
      if (first.empty()) first = all;
      EXPECT_EQ(all, first) << GfVariantName(variant);
    }
  }
}

TEST(ReedSolomonCodec, MulAddRegionConstantsZeroAndOne) {
  CodecPtr codec(ReedSolomonCodec::Create(2, 2));
  ASSERT_TRUE(codec);
  std::mt19937 rng(5);
  for (const size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1400}}) {
    Bytes src(n), dst(n);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    for (auto& b : dst) b = static_cast<uint8_t>(rng());
    Bytes out = dst;
    codec->MulAddRegion(out.data(), src.data(), 0, n);
    EXPECT_EQ(out, dst);
    codec->MulAddRegion(out.data(), src.data(), 1, n);
    for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
    EXPECT_EQ(out, dst);
  }
  // Overlapping regions take the byte-by-byte path: each byte XORs the source byte
  // as it stands when reached.
  Bytes buf = {1, 2, 4, 8, 16, 32, 64, 128, 3, 5};
  Bytes expect = buf;
  for (size_t i = 0; i < 8; ++i) expect[i + 2] ^= expect[i];
  codec->MulAddRegion(buf.data() + 2, buf.data(), 1, 8);
  EXPECT_EQ(buf, expect);
}

// Random blocks: parity from our matrix equals ISA-L's, and every pattern of up to m
// lost data shards (with some parity lost too) comes back exactly, in every variant.
TEST(ReedSolomonCodec, RandomBlocksRepairInEveryVariant) {
  struct Config {
    int k, m, size;
  };
  const Config configs[] = {{1, 1, 1},     {2, 1, 17},    {3, 2, 64},   {10, 2, 1200},
                            {20, 4, 1199}, {32, 7, 1200}, {50, 10, 65}, {7, 9, 33},
                            {254, 1, 16},  {1, 254, 5},   {128, 127, 3}};
  std::mt19937 rng(1234);
  for (const GfVariant variant : RunnableVariants()) {
    for (const Config& cfg : configs) {
      CodecPtr codec(ReedSolomonCodec::CreateWithVariant(cfg.k, cfg.m, variant));
      ASSERT_TRUE(codec);
      // Parity by our own kernels must equal the ISA-L parity in the block.
      Block block(*codec, cfg.size, rng);
      for (int i = 0; i < cfg.m; ++i) {
        Bytes parity(cfg.size, 0);
        for (int j = 0; j < cfg.k; ++j) {
          codec->MulAddRegion(parity.data(), block.shards[j].data(),
                              codec->ParityMatrix()[i * cfg.k + j], cfg.size);
        }
        ASSERT_EQ(parity, block.shards[cfg.k + i]) << GfVariantName(variant) << " row " << i;
      }
      const int trials = cfg.k + cfg.m > 100 ? 3 : 12;
      for (int trial = 0; trial < trials; ++trial) {
        // Lose t data shards (the worst case t = m on the first trial) and as many
        // parity shards as can go while t remain.
        const int t = trial == 0 ? std::min(cfg.k, cfg.m) : 1 + int(rng() % std::min(cfg.k, cfg.m));
        Bytes missing(cfg.k + cfg.m, 0);
        std::vector<int> order(cfg.k);
        for (int j = 0; j < cfg.k; ++j) order[j] = j;
        std::shuffle(order.begin(), order.end(), rng);
        for (int s = 0; s < t; ++s) missing[order[s]] = 1;
        const int parityLost = int(rng() % (cfg.m - t + 1));
        std::vector<int> porder(cfg.m);
        for (int i = 0; i < cfg.m; ++i) porder[i] = cfg.k + i;
        std::shuffle(porder.begin(), porder.end(), rng);
        for (int i = 0; i < parityLost; ++i) missing[porder[i]] = 1;

        Block work = block;
        std::vector<uint8_t*> table = work.Pointers();
        for (int i = 0; i < cfg.k + cfg.m; ++i) {
          if (!missing[i]) continue;
          for (auto& b : work.shards[i]) b = static_cast<uint8_t>(rng());
          if (i >= cfg.k) table[i] = nullptr;
        }
        const long allocationsBefore = test::AllocationCount();
        const int rc = ReedSolomonCodec::Decode(codec.get(), table.data(), missing.data(),
                                                cfg.k + cfg.m, cfg.size);
        EXPECT_EQ(test::AllocationCount(), allocationsBefore) << "Decode allocated";
        ASSERT_EQ(rc, 0);
        for (int i = 0; i < cfg.k + cfg.m; ++i) {
          if (i >= cfg.k && missing[i]) continue;
          ASSERT_EQ(work.shards[i], block.shards[i])
              << GfVariantName(variant) << " " << cfg.k << "+" << cfg.m << " shard " << i;
        }
      }
    }
  }
}

TEST(CpuFeatures, NamedFeaturesMatchTheCompilerRuntime) {
  EXPECT_EQ(CpuHasFeature("ssse3"), __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(CpuHasFeature("sse4.2"), __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ(CpuHasFeature("gfni"), __builtin_cpu_supports("gfni") != 0);
  // The compiler runtime hides the wide features when the system has not enabled
  // their registers; compare only where it has.
  if (OsEnabledVectorBits() >= 256) {
    EXPECT_EQ(CpuHasFeature("avx2"), __builtin_cpu_supports("avx2") != 0);
  }
  if (OsEnabledVectorBits() >= 512) {
    EXPECT_EQ(CpuHasFeature("avx512f"), __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(CpuHasAvx512ByteWord(), __builtin_cpu_supports("avx512bw") != 0);
  }
  for (const char* other : {"", "sse2", "SSSE3", "avx512bw", "gfni ", "avx"}) {
    EXPECT_FALSE(CpuHasFeature(other)) << other;
  }
  // The chosen variant is the first runnable one.
  const auto variants = RunnableVariants();
  ASSERT_FALSE(variants.empty());
  EXPECT_EQ(SelectedGfVariant(), variants.front());
  EXPECT_EQ(variants.back(), GfVariant::Portable);
}

}  // namespace
}  // namespace zorvan
