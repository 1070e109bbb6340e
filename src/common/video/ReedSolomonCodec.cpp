#include "common/video/ReedSolomonCodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/video/CpuFeatures.h"
#include "common/video/ReedSolomonKernels.h"

namespace zorvan {

alignas(64) uint8_t GfMulTable[65536];

static_assert(offsetof(ReedSolomonCodec, dataShards) == 0);
static_assert(offsetof(ReedSolomonCodec, parityShards) == 4);
static_assert(offsetof(ReedSolomonCodec, totalShards) == 8);
static_assert(offsetof(ReedSolomonCodec, kernels) == 16);
static_assert(sizeof(ReedSolomonCodec) % alignof(ReedSolomonCodec) == 0);

namespace gf {

void EnsureMulTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        GfMulTable[a * 256 + b] = Mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      }
    }
  });
}

}  // namespace gf

namespace {

constexpr int kMaxShards = 255;

GfKernels KernelsOf(GfVariant variant) {
  switch (variant) {
    case GfVariant::GfniAvx512:
      return gf::GfniAvx512Kernels();
    case GfVariant::Avx512:
      return gf::Avx512Kernels();
    case GfVariant::GfniAvx2:
      return gf::GfniAvx2Kernels();
    case GfVariant::Avx2:
      return gf::Avx2Kernels();
    case GfVariant::GfniSsse3:
      return gf::GfniSsse3Kernels();
    case GfVariant::Ssse3:
      return gf::Ssse3Kernels();
    case GfVariant::Portable:
      break;
  }
  return gf::PortableKernels();
}

GfVariant ChooseVariant() {
  for (int i = 0; i < kGfVariantCount; ++i) {
    const auto variant = static_cast<GfVariant>(i);
    if (GfVariantAvailable(variant)) return variant;
  }
  return GfVariant::Portable;
}

void XorRegion(uint8_t* dst, const uint8_t* src, size_t length) {
  const auto d = reinterpret_cast<uintptr_t>(dst);
  const auto s = reinterpret_cast<uintptr_t>(src);
  size_t i = 0;
  if (d + length <= s || s + length <= d) {
    for (; i + 64 <= length; i += 64) {
      uint64_t a[8], b[8];
      std::memcpy(a, dst + i, 64);
      std::memcpy(b, src + i, 64);
      for (int w = 0; w < 8; ++w) a[w] ^= b[w];
      std::memcpy(dst + i, a, 64);
    }
    for (; i + 8 <= length; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, dst + i, 8);
      std::memcpy(&b, src + i, 8);
      a ^= b;
      std::memcpy(dst + i, &a, 8);
    }
  }
  gf::TailXor(dst + i, src + i, length - i);
}

ReedSolomonCodec* CreateWith(int k, int m, const GfKernels& kernels) {
  if (k < 1 || k > kMaxShards || m < 1 || m > kMaxShards || k + m > kMaxShards) return nullptr;
  const size_t bytes = sizeof(ReedSolomonCodec) + size_t(m) * size_t(k) + size_t(k) * size_t(k);
  const size_t alignment = std::max<size_t>(kernels.width, alignof(ReedSolomonCodec));
  void* block = ReedSolomonCodec::AlignedAlloc(bytes, alignment);
  if (block == nullptr) return nullptr;
  auto* codec = new (block) ReedSolomonCodec{};
  codec->dataShards = k;
  codec->parityShards = m;
  codec->totalShards = k + m;
  codec->kernels = kernels;
  auto* parity = const_cast<uint8_t*>(codec->ParityMatrix());
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < k; ++j) parity[i * k + j] = gf::kInverse[i ^ (m + j)];
  }
  return codec;
}

}  // namespace

bool GfVariantAvailable(GfVariant variant) {
  // Both 512-bit variants use byte-masked loads and stores (AVX-512BW) for the
  // first and last bytes of a region; every processor with AVX-512F and GFNI has it.
  switch (variant) {
    case GfVariant::GfniAvx512:
      return CpuHasFeature("avx512f") && CpuHasFeature("gfni") && CpuHasAvx512ByteWord() &&
             OsEnabledVectorBits() >= 512;
    case GfVariant::Avx512:
      return CpuHasFeature("avx512f") && CpuHasAvx512ByteWord() && OsEnabledVectorBits() >= 512;
    case GfVariant::GfniAvx2:
      return CpuHasFeature("avx2") && CpuHasFeature("gfni") && OsEnabledVectorBits() >= 256;
    case GfVariant::Avx2:
      return CpuHasFeature("avx2") && OsEnabledVectorBits() >= 256;
    case GfVariant::GfniSsse3:
      return CpuHasFeature("ssse3") && CpuHasFeature("gfni");
    case GfVariant::Ssse3:
      return CpuHasFeature("ssse3");
    case GfVariant::Portable:
      return true;
  }
  return false;
}

GfVariant SelectedGfVariant() {
  static const GfVariant chosen = ChooseVariant();
  return chosen;
}

void SelectGfKernels(GfKernels* kernels) {
  gf::EnsureMulTable();
  *kernels = KernelsOf(SelectedGfVariant());
}

bool GfKernelsFor(GfVariant variant, GfKernels* kernels) {
  if (!GfVariantAvailable(variant)) return false;
  gf::EnsureMulTable();
  *kernels = KernelsOf(variant);
  return true;
}

const char* GfVariantName(GfVariant variant) {
  switch (variant) {
    case GfVariant::GfniAvx512:
      return "gfni-avx512";
    case GfVariant::Avx512:
      return "avx512";
    case GfVariant::GfniAvx2:
      return "gfni-avx2";
    case GfVariant::Avx2:
      return "avx2";
    case GfVariant::GfniSsse3:
      return "gfni-ssse3";
    case GfVariant::Ssse3:
      return "ssse3";
    case GfVariant::Portable:
      return "portable";
  }
  return "unknown";
}

ReedSolomonCodec* ReedSolomonCodec::Create(int k, int m) {
  GfKernels kernels;
  SelectGfKernels(&kernels);
  return CreateWith(k, m, kernels);
}

ReedSolomonCodec* ReedSolomonCodec::CreateWithVariant(int k, int m, GfVariant variant) {
  GfKernels kernels;
  if (!GfKernelsFor(variant, &kernels)) return nullptr;
  return CreateWith(k, m, kernels);
}

void ReedSolomonCodec::Release(ReedSolomonCodec* codec) noexcept {
  std::free(codec);
}

void* ReedSolomonCodec::AlignedAlloc(size_t size, size_t alignment) noexcept {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if ((alignment & (alignment - 1)) != 0 || size == 0 || size > SIZE_MAX - alignment) {
    return nullptr;
  }
  size = (size + alignment - 1) & ~(alignment - 1);
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  std::memset(block, 0, size);
  return block;
}

const uint8_t* ReedSolomonCodec::ParityMatrix() const noexcept {
  return reinterpret_cast<const uint8_t*>(this) + sizeof(ReedSolomonCodec);
}

uint8_t* ReedSolomonCodec::ScratchMatrix() noexcept {
  return reinterpret_cast<uint8_t*>(this) + sizeof(ReedSolomonCodec) +
         size_t(parityShards) * size_t(dataShards);
}

void ReedSolomonCodec::MulAddRegion(uint8_t* destination, const uint8_t* source, uint8_t c,
                                    size_t length) const noexcept {
  if (c == 0) return;
  if (c == 1) {
    XorRegion(destination, source, length);
    return;
  }
  kernels.MulAdd(destination, source, c, length);
}

int ReedSolomonCodec::Decode(ReedSolomonCodec* codec, uint8_t* const* shards,
                             const uint8_t* missing, int shardCount, int shardSize) noexcept {
  if (codec == nullptr || shards == nullptr || missing == nullptr || shardSize <= 0) return -1;
  const int k = codec->dataShards;
  const int m = codec->parityShards;
  if (shardCount < k + m) return -1;
  const size_t size = static_cast<size_t>(shardSize);

  // Lost data shards m_s, present data shards, and the parity row r_s used for m_s.
  uint8_t lost[kMaxShards];
  uint8_t present[kMaxShards];
  uint8_t rows[kMaxShards];
  int t = 0;
  int p = 0;
  for (int j = 0; j < k; ++j) {
    if (missing[j] != 0) {
      lost[t++] = static_cast<uint8_t>(j);
    } else {
      present[p++] = static_cast<uint8_t>(j);
    }
  }
  if (t == 0) return 0;
  int next = 0;
  for (int s = 0; s < t; ++s) {
    while (next < m && missing[k + next] != 0) ++next;
    if (next == m) return -1;
    rows[s] = static_cast<uint8_t>(next++);
  }
  for (int s = 0; s < t; ++s) {
    if (shards[lost[s]] == nullptr || shards[k + rows[s]] == nullptr) return -1;
  }
  for (int i = 0; i < p; ++i) {
    if (shards[present[i]] == nullptr) return -1;
  }

  // Region m_s must satisfy: sum over c of S[s][c] x data m_c = parity r_s + sum over
  // present j of P[r_s][j] x data j, with S[s][c] = P[r_s][m_c]. The decoding matrix
  // D (t rows of k bytes, in the scratch matrix) starts as [S | P over the present
  // columns]; Gauss-Jordan elimination in place turns it into [S^-1 | S^-1 P], and
  // then lost data m_s = sum over c of D[s][c] x parity r_c + sum over i of
  // D[s][t + i] x data present_i: one dot product per lost shard, all of them in one
  // fused pass over the sources. This is the same linear map as eliminating on the
  // regions themselves, so the bytes are the same for any input, consistent or not.
  const uint8_t* parity = codec->ParityMatrix();
  uint8_t* D = codec->ScratchMatrix();
  for (int s = 0; s < t; ++s) {
    const uint8_t* row = parity + size_t(rows[s]) * size_t(k);
    uint8_t* rowD = D + size_t(s) * size_t(k);
    for (int c = 0; c < t; ++c) rowD[c] = row[lost[c]];
    for (int i = 0; i < p; ++i) rowD[t + i] = row[present[i]];
  }

  // Without row exchanges: every leading square part of S is itself a Cauchy matrix
  // and invertible, so no pivot is 0. Column s of the identity takes the place of
  // column s of S, so the inverse builds up where S was. Each pivot step updates all
  // other rows in one pass.
  uint8_t* others[kMaxShards];
  uint8_t column[kMaxShards];
  for (int s = 0; s < t; ++s) {
    uint8_t* rowS = D + size_t(s) * size_t(k);
    const uint8_t pivot = rowS[s];
    if (pivot == 0) return -1;  // not a Cauchy system; nothing has been written
    const uint8_t a = gf::kInverse[pivot];
    rowS[s] = 1;
    if (a != 1) codec->kernels.MulInPlace(rowS, a, size_t(k));
    int n = 0;
    for (int u = 0; u < t; ++u) {
      uint8_t* rowU = D + size_t(u) * size_t(k);
      if (u == s || rowU[s] == 0) continue;
      column[n] = rowU[s];
      rowU[s] = 0;
      others[n++] = rowU;
    }
    const uint8_t* pivotRow = rowS;
    if (n > 0) codec->kernels.DotProductAdd(others, n, &pivotRow, 1, column, size_t(k));
  }

  const uint8_t* sources[kMaxShards];
  uint8_t* outputs[kMaxShards];
  for (int c = 0; c < t; ++c) sources[c] = shards[k + rows[c]];
  for (int i = 0; i < p; ++i) sources[t + i] = shards[present[i]];
  for (int s = 0; s < t; ++s) outputs[s] = shards[lost[s]];
  codec->kernels.DotProduct(outputs, t, sources, k, D, size);
  return 0;
}

}  // namespace zorvan
