// Reed-Solomon repair and region multiply-add, the project's kernels against ISA-L
// side by side: same process, same data, one thread pinned to one core.
//
// Repair: the worst case of a block, m lost data shards rebuilt from m parity
// shards. Ours is ReedSolomonCodec::Decode. ISA-L solves the same t-by-t system with
// its own primitives: gf_invert_matrix on the t x t sub-matrix, the t x k decoding
// rows over (present data, parity), ec_init_tables, and ec_encode_data.
// Multiply-add: all k x m products of a block's encoding, one region call each
// (ours MulAddRegion, ISA-L gf_vect_mad with tables prepared beforehand).
//
// The ratio is ISA-L's time over ours: above 1 means ours is faster.
#include <isa-l/erasure_code.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/video/CpuFeatures.h"
#include "common/video/ReedSolomonCodec.h"

// Declared by the library but not by Debian's header.
extern "C" {
void ec_encode_data_avx512(int len, int k, int rows, unsigned char* gftbls, unsigned char** data,
                           unsigned char** coding);
void gf_vect_mad_avx512(int len, int vec, int vec_i, unsigned char* gftbls, unsigned char* src,
                        unsigned char* dest);
}

namespace {

using zorvan::GfVariant;
using zorvan::ReedSolomonCodec;
using Clock = std::chrono::steady_clock;

constexpr int kShardSize = 1200;

// Calls per batch so that one batch of `body` takes about 1 ms.
int Calibrate(const std::function<void()>& body) {
  int iterations = 1;
  for (;;) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (ns > 1e6) return iterations;
    iterations *= 2;
  }
}

// Best mean time per call in nanoseconds of each body over 60 short batches. The
// bodies' batches are interleaved, so that a change of machine load affects all of
// them alike, and the best batch stands for the undisturbed speed.
std::vector<double> TimeNs(const std::vector<std::function<void()>>& bodies) {
  std::vector<int> iterations;
  for (const auto& body : bodies) iterations.push_back(Calibrate(body));
  std::vector<double> best(bodies.size(), 1e300);
  for (int batch = 0; batch < 60; ++batch) {
    for (size_t b = 0; b < bodies.size(); ++b) {
      const auto start = Clock::now();
      for (int i = 0; i < iterations[b]; ++i) bodies[b]();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      best[b] = std::min(best[b], ns / iterations[b]);
    }
  }
  return best;
}

using IsalEncode = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);
using IsalMad = void (*)(int, int, int, unsigned char*, unsigned char*, unsigned char*);

struct Width {
  const char* name;
  GfVariant nibble;
  GfVariant gfni;  // the same as nibble when there is no GFNI form
  IsalEncode isalEncode;
  IsalMad isalMad;
  bool isalRuns;
};

struct Block {
  int k, m;
  std::vector<std::vector<uint8_t>> shards;  // k data then m parity
  std::vector<uint8_t> parityMatrix;
  std::vector<int> lost;  // m data shard indices, ascending

  Block(int k_, int m_, std::mt19937& rng) : k(k_), m(m_) {
    ReedSolomonCodec* codec = ReedSolomonCodec::Create(k, m);
    parityMatrix.assign(codec->ParityMatrix(), codec->ParityMatrix() + m * k);
    ReedSolomonCodec::Release(codec);
    shards.assign(k + m, std::vector<uint8_t>(kShardSize));
    for (int j = 0; j < k; ++j) {
      for (auto& b : shards[j]) b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> tables(size_t(k) * m * 32);
    ec_init_tables(k, m, parityMatrix.data(), tables.data());
    std::vector<uint8_t*> in, out;
    for (int j = 0; j < k; ++j) in.push_back(shards[j].data());
    for (int i = 0; i < m; ++i) out.push_back(shards[k + i].data());
    ec_encode_data_base(kShardSize, k, m, tables.data(), in.data(), out.data());
    // m lost data shards spread over the block.
    std::vector<int> order(k);
    for (int j = 0; j < k; ++j) order[j] = j;
    std::shuffle(order.begin(), order.end(), rng);
    lost.assign(order.begin(), order.begin() + m);
    std::sort(lost.begin(), lost.end());
  }
};

// Our repair: Decode in place on a working copy whose lost regions hold garbage.
struct OurRepair {
  ReedSolomonCodec* codec;
  std::vector<std::vector<uint8_t>> work;
  std::vector<uint8_t*> table;
  std::vector<uint8_t> missing;

  OurRepair(const Block& b, GfVariant variant) : work(b.shards) {
    codec = ReedSolomonCodec::CreateWithVariant(b.k, b.m, variant);
    missing.assign(b.k + b.m, 0);
    for (int j : b.lost) {
      missing[j] = 1;
      std::memset(work[j].data(), 0xA5, kShardSize);
    }
    for (auto& s : work) table.push_back(s.data());
  }
  ~OurRepair() { ReedSolomonCodec::Release(codec); }
  bool Run() {
    return ReedSolomonCodec::Decode(codec, table.data(), missing.data(), int(table.size()),
                                    kShardSize) == 0;
  }
};

// ISA-L repair of the same loss with the t-by-t method.
struct IsalRepair {
  const Block& b;
  IsalEncode encode;
  std::vector<std::vector<uint8_t>> work;
  std::vector<uint8_t*> sources, outputs;
  std::vector<int> present;
  std::vector<uint8_t> sub, inverse, rows, tables;

  IsalRepair(const Block& block, IsalEncode e) : b(block), encode(e), work(block.shards) {
    const int t = int(b.lost.size());
    std::vector<uint8_t> isLost(b.k, 0);
    for (int j : b.lost) isLost[j] = 1;
    for (int j = 0; j < b.k; ++j) {
      if (!isLost[j]) present.push_back(j);
    }
    for (int j : present) sources.push_back(work[j].data());
    for (int i = 0; i < t; ++i) sources.push_back(work[b.k + i].data());  // parity rows 0..t-1
    for (int j : b.lost) {
      std::memset(work[j].data(), 0xA5, kShardSize);
      outputs.push_back(work[j].data());
    }
    sub.resize(size_t(t) * t);
    inverse.resize(size_t(t) * t);
    rows.resize(size_t(t) * b.k);
    tables.resize(size_t(t) * b.k * 32);
  }
  bool Run() {
    const int t = int(b.lost.size());
    const int k = b.k;
    const uint8_t* P = b.parityMatrix.data();
    for (int s = 0; s < t; ++s) {
      for (int c = 0; c < t; ++c) sub[s * t + c] = P[s * k + b.lost[c]];
    }
    if (gf_invert_matrix(sub.data(), inverse.data(), t) != 0) return false;
    // lost = inverse x (parity - sum over present j of P[.][j] x data j)
    for (int s = 0; s < t; ++s) {
      uint8_t* row = rows.data() + size_t(s) * k;
      for (size_t p = 0; p < present.size(); ++p) {
        uint8_t acc = 0;
        for (int c = 0; c < t; ++c) acc ^= gf_mul(inverse[s * t + c], P[c * k + present[p]]);
        row[p] = acc;
      }
      for (int c = 0; c < t; ++c) row[present.size() + c] = inverse[s * t + c];
    }
    ec_init_tables(k, t, rows.data(), tables.data());
    encode(kShardSize, k, t, tables.data(), sources.data(), outputs.data());
    return true;
  }
};

bool Repaired(const Block& b, const std::vector<std::vector<uint8_t>>& work) {
  for (int j : b.lost) {
    if (work[j] != b.shards[j]) return false;
  }
  return true;
}

// Region multiply-add: every product of a block's encoding, one call each.
struct OurMulAdd {
  const Block& b;
  ReedSolomonCodec* codec;
  std::vector<uint8_t> acc = std::vector<uint8_t>(kShardSize, 0);
  OurMulAdd(const Block& block, GfVariant variant)
      : b(block), codec(ReedSolomonCodec::CreateWithVariant(block.k, block.m, variant)) {}
  ~OurMulAdd() { ReedSolomonCodec::Release(codec); }
  void Run() {
    for (int i = 0; i < b.m; ++i) {
      for (int j = 0; j < b.k; ++j) {
        codec->MulAddRegion(acc.data(), b.shards[j].data(), b.parityMatrix[i * b.k + j],
                            kShardSize);
      }
    }
  }
};

struct IsalMulAdd {
  const Block& b;
  IsalMad mad;
  std::vector<uint8_t> acc = std::vector<uint8_t>(kShardSize, 0);
  std::vector<uint8_t> tables;
  IsalMulAdd(const Block& block, IsalMad m) : b(block), mad(m), tables(size_t(b.k) * b.m * 32) {
    for (int i = 0; i < b.m * b.k; ++i) {
      gf_vect_mul_init(b.parityMatrix[i], &tables[size_t(i) * 32]);
    }
  }
  void Run() {
    for (int i = 0; i < b.m; ++i) {
      for (int j = 0; j < b.k; ++j) {
        mad(kShardSize, 1, 0, &tables[size_t(i * b.k + j) * 32],
            const_cast<uint8_t*>(b.shards[j].data()), acc.data());
      }
    }
  }
};

}  // namespace

int main() {
  // One core: pin to the processor this thread starts on.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  sched_setaffinity(0, sizeof(set), &set);

  std::printf(
      "CPU features: ssse3=%d avx2=%d avx512f=%d avx512bw=%d gfni=%d, OS vector state %d bits\n",
      zorvan::CpuHasFeature("ssse3"), zorvan::CpuHasFeature("avx2"),
      zorvan::CpuHasFeature("avx512f"), zorvan::CpuHasAvx512ByteWord(),
      zorvan::CpuHasFeature("gfni"), zorvan::OsEnabledVectorBits());
  std::printf("Selected kernels: %s\n", zorvan::GfVariantName(zorvan::SelectedGfVariant()));
  std::printf("Shard size %d bytes; times in microseconds per block; ratio = ISA-L / ours\n\n",
              kShardSize);

  const bool avx2 = zorvan::GfVariantAvailable(GfVariant::Avx2);
  const bool avx512 = zorvan::GfVariantAvailable(GfVariant::Avx512);
  const Width widths[] = {
      {"scalar", GfVariant::Portable, GfVariant::Portable, ec_encode_data_base, gf_vect_mad_base,
       true},
      {"128-bit", GfVariant::Ssse3, GfVariant::GfniSsse3, ec_encode_data_sse, gf_vect_mad_sse,
       true},
      {"256-bit", GfVariant::Avx2, GfVariant::GfniAvx2, ec_encode_data_avx2, gf_vect_mad_avx2,
       avx2},
      {"512-bit", GfVariant::Avx512, GfVariant::GfniAvx512, ec_encode_data_avx512,
       gf_vect_mad_avx512, avx512},
  };
  const int configs[][2] = {{10, 2}, {20, 4}, {32, 7}, {50, 10}};

  for (const char* what : {"repair", "muladd"}) {
    const bool repair = std::strcmp(what, "repair") == 0;
    std::printf("%s\n", repair ? "Worst-case repair (m lost data shards)"
                               : "Region multiply-add (k x m calls of 1200 bytes)");
    std::printf("%-7s %-8s %10s %10s %10s %9s %9s\n", "k+m", "width", "ours", "ours-gfni", "isa-l",
                "ratio", "ratio-gfni");
    for (const auto& cfg : configs) {
      std::mt19937 rng(cfg[0] * 1000 + cfg[1]);
      const Block block(cfg[0], cfg[1], rng);
      for (const Width& w : widths) {
        if (!w.isalRuns || !zorvan::GfVariantAvailable(w.nibble)) continue;
        const bool hasGfni = w.gfni != w.nibble && zorvan::GfVariantAvailable(w.gfni);
        double ours = 0, oursGfni = 0, isal = 0;
        if (repair) {
          OurRepair a(block, w.nibble);
          OurRepair g(block, hasGfni ? w.gfni : w.nibble);
          IsalRepair c(block, w.isalEncode);
          if (!a.Run() || !Repaired(block, a.work) || !g.Run() || !Repaired(block, g.work) ||
              !c.Run() || !Repaired(block, c.work)) {
            std::printf("repair mismatch for %d+%d %s\n", cfg[0], cfg[1], w.name);
            return 1;
          }
          std::vector<std::function<void()>> bodies = {[&] { a.Run(); }, [&] { c.Run(); }};
          if (hasGfni) bodies.push_back([&] { g.Run(); });
          const auto t = TimeNs(bodies);
          ours = t[0];
          isal = t[1];
          if (hasGfni) oursGfni = t[2];
        } else {
          OurMulAdd a(block, w.nibble);
          OurMulAdd g(block, hasGfni ? w.gfni : w.nibble);
          IsalMulAdd c(block, w.isalMad);
          std::vector<std::function<void()>> bodies = {[&] { a.Run(); }, [&] { c.Run(); }};
          if (hasGfni) bodies.push_back([&] { g.Run(); });
          const auto t = TimeNs(bodies);
          ours = t[0];
          isal = t[1];
          if (hasGfni) oursGfni = t[2];
          // Same products in the same order: the accumulators must agree.
          if (a.acc != c.acc || (hasGfni && g.acc != c.acc)) {
            std::printf("multiply-add mismatch for %d+%d %s\n", cfg[0], cfg[1], w.name);
            return 1;
          }
        }
        char label[16];
        std::snprintf(label, sizeof label, "%d+%d", cfg[0], cfg[1]);
        if (hasGfni) {
          std::printf("%-7s %-8s %10.2f %10.2f %10.2f %9.2f %9.2f\n", label, w.name, ours / 1e3,
                      oursGfni / 1e3, isal / 1e3, isal / ours, isal / oursGfni);
        } else {
          std::printf("%-7s %-8s %10.2f %10s %10.2f %9.2f %9s\n", label, w.name, ours / 1e3, "-",
                      isal / 1e3, isal / ours, "-");
        }
      }
    }
    std::printf("\n");
  }
  return 0;
}
