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

  for (int s = 0; s < t; ++s) std::memmove(shards[lost[s]], shards[k + rows[s]], size);

  const uint8_t* parity = codec->ParityMatrix();
  uint8_t* S = codec->ScratchMatrix();
  for (int s = 0; s < t; ++s) {
    const uint8_t* row = parity + size_t(rows[s]) * size_t(k);
    for (int c = 0; c < t; ++c) S[s * t + c] = row[lost[c]];
  }

  // Take the present data out: region m_s then holds sum over c of S[s][c] x data m_c.
  // Each present shard is applied to every lost region while it is in the cache.
  for (int i = 0; i < p; ++i) {
    const int j = present[i];
    const uint8_t* source = shards[j];
    for (int s = 0; s < t; ++s) {
      codec->MulAddRegion(shards[lost[s]], source, parity[size_t(rows[s]) * size_t(k) + j], size);
    }
  }

  // Forward elimination without row exchanges; every leading square part of a Cauchy
  // matrix is invertible, so no pivot is 0.
  for (int s = 0; s < t; ++s) {
    uint8_t* rowS = S + s * t;
    uint8_t* regionS = shards[lost[s]];
    const uint8_t a = gf::kInverse[rowS[s]];
    if (a != 1) {
      codec->kernels.MulInPlace(rowS + s, a, size_t(t - s));
      codec->kernels.MulInPlace(regionS, a, size);
    }
    for (int u = s + 1; u < t; ++u) {
      uint8_t* rowU = S + u * t;
      const uint8_t c = rowU[s];
      codec->MulAddRegion(rowU, rowS, c, size_t(t));
      codec->MulAddRegion(shards[lost[u]], regionS, c, size);
    }
  }

  // Back substitution.
  for (int s = t - 1; s >= 1; --s) {
    const uint8_t* regionS = shards[lost[s]];
    for (int u = 0; u < s; ++u) codec->MulAddRegion(shards[lost[u]], regionS, S[u * t + s], size);
  }
  return 0;
}

}  // namespace zorvan
