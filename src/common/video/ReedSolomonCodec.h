#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2)
// whose parity rows form a Cauchy matrix: P[i][j] = inverse(i XOR (m + j)).
//
// A block has k data shards and m parity shards of equal size; parity shard i is
// the field sum over j of P[i][j] x data shard j. Any k of the k + m shards
// determine the block, so `ReedSolomonCodec::Decode` rebuilds up to m lost data
// shards from as many received parity shards.
//
// The byte-region arithmetic runs on kernels chosen once from the processor's
// features (GFNI affine or nibble byte-shuffle at 512, 256 or 128 bits, or a
// portable table). Every variant produces exactly the same bytes.
#include <cstddef>
#include <cstdint>

namespace zorvan {

// GF(2^8) product table: entry a * 256 + b = a x b. Filled once, on the first
// `SelectGfKernels` (or `ReedSolomonCodec::Create`), and never changed afterwards.
extern uint8_t GfMulTable[65536];

// The region kernels of one variant. Lengths are byte counts of any size; regions
// need no alignment. `MulAdd`: destination[i] ^= c x source[i]. `MulInPlace`:
// buffer[i] = c x buffer[i]. `Mul`: destination[i] = c x source[i] (source and
// destination may be the same region). `width`: vector width in bytes (8 for the
// portable variant).
//
// `DotProduct` computes several outputs from several sources in one pass, each
// output a field sum held in registers while the sources stream by:
// outputs[o][i] = sum over j of coefficients[o * sourceCount + j] x sources[j][i],
// for o below outputCount (1 to 255) and j below sourceCount (1 to 255).
// `DotProductAdd` XORs that sum into outputs[o][i] instead. Outputs must not
// overlap each other; an output may be one of the sources only when there is one
// output (`Mul` in place is that case), and must not overlap any source otherwise.
struct GfKernels {
  using MulAddFn = void (*)(uint8_t* destination, const uint8_t* source, uint8_t c, size_t length);
  using MulInPlaceFn = void (*)(uint8_t* buffer, uint8_t c, size_t length);
  using MulFn = void (*)(uint8_t* destination, const uint8_t* source, uint8_t c, size_t length);
  using DotProductFn = void (*)(uint8_t* const* outputs, int outputCount,
                                const uint8_t* const* sources, int sourceCount,
                                const uint8_t* coefficients, size_t length);

  MulAddFn MulAdd = nullptr;
  MulInPlaceFn MulInPlace = nullptr;
  MulFn Mul = nullptr;
  uint32_t width = 0;
  DotProductFn DotProduct = nullptr;
  DotProductFn DotProductAdd = nullptr;
};

// Kernel variants in order of preference.
enum class GfVariant : uint8_t {
  GfniAvx512 = 0,
  Avx512 = 1,
  GfniAvx2 = 2,
  Avx2 = 3,
  GfniSsse3 = 4,
  Ssse3 = 5,
  Portable = 6,
};
inline constexpr int kGfVariantCount = 7;

// Fills `GfMulTable` on its first call, then fills `kernels` with the best variant
// this processor and operating system can run. The choice is made once per process.
void SelectGfKernels(GfKernels* kernels);

// The variant `SelectGfKernels` picks.
GfVariant SelectedGfVariant();

// Whether this machine can run `variant` (processor features and enabled vector
// state). The portable variant always runs.
bool GfVariantAvailable(GfVariant variant);

// Fills `kernels` with `variant` (and `GfMulTable` if not yet filled). Answers false,
// leaving `kernels` unchanged, when this machine cannot run it. For tests and
// benchmarks that compare variants.
bool GfKernelsFor(GfVariant variant, GfKernels* kernels);

// Short lower-case name of a variant ("gfni-avx512", ..., "portable").
const char* GfVariantName(GfVariant variant);

// One codec per pair (k, m). The object is the head of one zero-filled block,
// aligned to the kernel width and sized to a multiple of it, followed by the m x k
// parity matrix and the k x k scratch matrix. Immutable after `Create` except for
// the scratch matrix: a codec must not run two `Decode` calls at once.
struct ReedSolomonCodec {
  int32_t dataShards;    // k, 1 to 255
  int32_t parityShards;  // m, 1 to 255
  int32_t totalShards;   // k + m, at most 255
  GfKernels kernels;

  // Null unless 1 <= k <= 255, 1 <= m <= 255 and k + m <= 255, or when memory runs
  // out. Release the result with `Release`.
  static ReedSolomonCodec* Create(int k, int m);

  // As `Create`, with the kernels of `variant`; null when this machine cannot run
  // it. For tests and benchmarks that compare variants.
  static ReedSolomonCodec* CreateWithVariant(int k, int m, GfVariant variant);

  // Rebuilds every missing data shard in place, in its own region.
  // shards: `shardCount` pointers, data shards 0 to k - 1 then parity shards k to
  // k + m - 1; missing: `shardCount` flags, non-zero = that shard is missing.
  // Only the first k + m entries are used. Missing parity shards are not rebuilt
  // (their pointers may be null); parity regions and present data regions are only
  // read. Answers 0 on success, -1 for bad arguments or when fewer parity shards are
  // present than data shards are missing (nothing is written then). The regions of
  // a block must not overlap. Allocates nothing and never throws.
  //
  // Set-up and coding: the t x t system of the t lost shards is inverted in the
  // scratch matrix, giving one row of decoding coefficients per lost shard over the
  // parity shards used and the present data shards (left there until the next
  // Decode: t rows of k bytes, parity columns first); then
  // `GfKernels::DotProduct` rebuilds all lost shards in one pass over the sources.
  static int Decode(ReedSolomonCodec* codec, uint8_t* const* shards, const uint8_t* missing,
                    int shardCount, int shardSize) noexcept;

  // Frees the codec; null is allowed.
  static void Release(ReedSolomonCodec* codec) noexcept;

  // A zero-filled block of at least `size` bytes (rounded up to a multiple of
  // `alignment`), aligned to `alignment` (a power of two); null when memory runs out
  // or the arguments are unusable. Free it with std::free.
  static void* AlignedAlloc(size_t size, size_t alignment) noexcept;

  // destination[i] ^= c x source[i] with this codec's kernels: nothing for c = 0, a
  // plain XOR for c = 1, `GfKernels::MulAdd` otherwise.
  void MulAddRegion(uint8_t* destination, const uint8_t* source, uint8_t c,
                    size_t length) const noexcept;

  // P, m rows of k bytes.
  const uint8_t* ParityMatrix() const noexcept;
  // Working space of `Decode`, k x k bytes; holds the decoding rows of the last one.
  uint8_t* ScratchMatrix() noexcept;
};

}  // namespace zorvan
