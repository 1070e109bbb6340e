// Reed-Solomon repair and region multiply-add, the project's kernels against ISA-L
// side by side: same process, same data, one thread pinned to one core.
//
// Repair: the worst case of a block, m lost data shards rebuilt from the first m
// parity shards, 1200-byte shards. Each side is split into set-up (inverting the
// m x m system and building the decoding rows) and coding (the pass over the
// shards that computes the lost ones), and a fresh loss pattern costs both.
//   Ours: ReedSolomonCodec::Decode does both; coding alone is GfKernels::DotProduct
//   with the decoding rows Decode leaves in the scratch matrix; set-up is printed as
//   the difference of the two.
//   ISA-L, done as well as it allows: gf_invert_matrix on the sub-matrix, the rows
//   over the present data with log/exp-table products, ec_init_tables; coding is
//   ec_encode_data at one width with those tables reused, as ISA-L's users keep them
//   per loss pattern.
// Every ISA-L call is followed by VZEROUPPER: Debian's ISA-L returns from its AVX
// functions with dirty upper register halves, which would slow whatever legacy-SSE
// code runs next and make the figures depend on the order of the rows.
// Debian's ISA-L 2.30 has no GFNI kernels: our GFNI columns compare against its
// nibble-table kernels of the width named on the row.
//
// Multiply-add: all k x m products of a block's encoding, one region call each
// (ours MulAddRegion, ISA-L gf_vect_mad with tables prepared beforehand).
//
// Ratios are ISA-L's time over ours: above 1 means ours is faster.
#include <immintrin.h>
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

// VZEROUPPER after every ISA-L call (see the top of the file).
__attribute__((target("avx"))) void ZeroUpperAvx() {
  _mm256_zeroupper();
}
bool g_avx = false;
inline void AfterIsal() {
  if (g_avx) ZeroUpperAvx();
}

struct Width {
  const char* name;
  const char* isalName;
  GfVariant nibble;
  GfVariant gfni;
  IsalEncode isalEncode;
  IsalMad isalMad;
};

// GF(2^8) log and exp tables for ISA-L's set-up products (ISA-L exports only gf_mul).
struct LogExp {
  uint8_t log[256] = {};
  uint8_t exp[512] = {};
  LogExp() {
    uint8_t x = 1;
    for (int i = 0; i < 512; ++i) {
      exp[i] = x;
      if (i < 255) log[x] = static_cast<uint8_t>(i);
      x = gf_mul(x, 2);
    }
  }
};
const LogExp g_logExp;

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

// Our repair: Decode in place on a working copy whose lost regions hold garbage;
// Coding() repeats only the pass over the shards with the rows of the last Decode.
struct OurRepair {
  ReedSolomonCodec* codec;
  std::vector<std::vector<uint8_t>> work;
  std::vector<uint8_t*> table;
  std::vector<uint8_t> missing;
  std::vector<uint8_t> rows;  // t x k decoding rows
  std::vector<const uint8_t*> sources;
  std::vector<uint8_t*> outputs;

  OurRepair(const Block& b, GfVariant variant) : work(b.shards) {
    codec = ReedSolomonCodec::CreateWithVariant(b.k, b.m, variant);
    missing.assign(b.k + b.m, 0);
    for (int j : b.lost) {
      missing[j] = 1;
      std::memset(work[j].data(), 0xA5, kShardSize);
    }
    for (auto& s : work) table.push_back(s.data());
    // Decode's source order: the parity shards it uses, then the present data.
    for (int i = 0; i < int(b.lost.size()); ++i) sources.push_back(work[b.k + i].data());
    for (int j = 0; j < b.k; ++j) {
      if (!missing[j]) sources.push_back(work[j].data());
    }
    for (int j : b.lost) outputs.push_back(work[j].data());
  }
  ~OurRepair() { ReedSolomonCodec::Release(codec); }
  bool Run() {
    const bool ok = ReedSolomonCodec::Decode(codec, table.data(), missing.data(), int(table.size()),
                                             kShardSize) == 0;
    const uint8_t* scratch = codec->ScratchMatrix();
    rows.assign(scratch, scratch + outputs.size() * size_t(codec->dataShards));
    return ok;
  }
  void Coding() {
    codec->kernels.DotProduct(outputs.data(), int(outputs.size()), sources.data(),
                              int(sources.size()), rows.data(), kShardSize);
  }
};

// ISA-L repair of the same loss.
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
  // Inversion, decoding rows and ISA-L's tables for this loss pattern.
  bool SetUp() {
    const int t = int(b.lost.size());
    const int k = b.k;
    const int p = int(present.size());
    const uint8_t* P = b.parityMatrix.data();
    for (int s = 0; s < t; ++s) {
      for (int c = 0; c < t; ++c) sub[s * t + c] = P[s * k + b.lost[c]];
    }
    const int rc = gf_invert_matrix(sub.data(), inverse.data(), t);
    AfterIsal();
    if (rc != 0) return false;
    // lost = inverse x (parity - sum over present j of P[.][j] x data j)
    const uint8_t* log = g_logExp.log;
    const uint8_t* exp = g_logExp.exp;
    for (int s = 0; s < t; ++s) {
      uint8_t* row = rows.data() + size_t(s) * k;
      std::memset(row, 0, size_t(p));
      for (int c = 0; c < t; ++c) {
        const uint8_t a = inverse[s * t + c];
        row[p + c] = a;
        if (a == 0) continue;
        const int la = log[a];
        const uint8_t* parityRow = P + size_t(c) * k;
        for (int i = 0; i < p; ++i) row[i] ^= exp[la + log[parityRow[present[i]]]];  // P has no 0
      }
    }
    ec_init_tables(k, t, rows.data(), tables.data());
    AfterIsal();
    return true;
  }
  void Coding() {
    encode(kShardSize, b.k, int(outputs.size()), tables.data(), sources.data(), outputs.data());
    AfterIsal();
  }
  bool Run() {
    if (!SetUp()) return false;
    Coding();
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
        AfterIsal();
      }
    }
  }
};

// One configuration's repair figures at one width, in nanoseconds.
struct RepairTimes {
  double ours = 0, oursCoding = 0, gfni = 0, gfniCoding = 0;
  double isal = 0, isalSetUp = 0, isalCoding = 0;
};

}  // namespace

int main() {
  // One core: pin to the processor this thread starts on.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  sched_setaffinity(0, sizeof(set), &set);
  g_avx = zorvan::OsEnabledVectorBits() >= 256 && __builtin_cpu_supports("avx");

  std::printf(
      "CPU features: ssse3=%d avx2=%d avx512f=%d avx512bw=%d gfni=%d, OS vector state %d bits\n",
      zorvan::CpuHasFeature("ssse3"), zorvan::CpuHasFeature("avx2"),
      zorvan::CpuHasFeature("avx512f"), zorvan::CpuHasAvx512ByteWord(),
      zorvan::CpuHasFeature("gfni"), zorvan::OsEnabledVectorBits());
  std::printf("Selected kernels: %s\n", zorvan::GfVariantName(zorvan::SelectedGfVariant()));
  std::printf(
      "ISA-L: Debian 2.30, nibble-table kernels only (no GFNI kernels in this release); each "
      "row names the ISA-L path it is compared with\n");
  std::printf("Shard size %d bytes; times in microseconds per block; ratio = ISA-L / ours\n\n",
              kShardSize);

  const Width widths[] = {
      {"128-bit", "sse", GfVariant::Ssse3, GfVariant::GfniSsse3, ec_encode_data_sse,
       gf_vect_mad_sse},
      {"256-bit", "avx2", GfVariant::Avx2, GfVariant::GfniAvx2, ec_encode_data_avx2,
       gf_vect_mad_avx2},
      {"512-bit", "avx512", GfVariant::Avx512, GfVariant::GfniAvx512, ec_encode_data_avx512,
       gf_vect_mad_avx512},
  };
  const int configs[][2] = {{10, 2}, {20, 4}, {32, 7}, {50, 10}};
  auto runs = [](const Width& w) { return zorvan::GfVariantAvailable(w.nibble); };

  // ---- repair ----
  RepairTimes best512[4];
  bool have512[4] = {};
  std::printf("Worst-case repair (m lost data shards), set-up and coding separately\n");
  std::printf("%-6s %-7s %-7s | %8s %8s %8s | %8s %8s %8s | %8s %8s %8s | %7s %7s %7s %7s %7s\n",
              "k+m", "width", "isa-l", "ours", "setup", "coding", "gfni", "setup", "coding",
              "isa-l", "setup", "coding", "setup", "coding", "fresh", "g-code", "g-fresh");
  for (int ci = 0; ci < 4; ++ci) {
    const auto& cfg = configs[ci];
    std::mt19937 rng(cfg[0] * 1000 + cfg[1]);
    const Block block(cfg[0], cfg[1], rng);
    for (const Width& w : widths) {
      if (!runs(w)) continue;
      const bool hasGfni = zorvan::GfVariantAvailable(w.gfni);
      OurRepair a(block, w.nibble);
      OurRepair g(block, hasGfni ? w.gfni : w.nibble);
      IsalRepair c(block, w.isalEncode);
      if (!a.Run() || !Repaired(block, a.work) || !g.Run() || !Repaired(block, g.work) ||
          !c.Run() || !Repaired(block, c.work)) {
        std::printf("repair mismatch for %d+%d %s\n", cfg[0], cfg[1], w.name);
        return 1;
      }
      std::vector<std::function<void()>> bodies = {
          [&] { a.Run(); }, [&] { a.Coding(); }, [&] { g.Run(); },    [&] { g.Coding(); },
          [&] { c.Run(); }, [&] { c.SetUp(); },  [&] { c.Coding(); },
      };
      const auto t = TimeNs(bodies);
      // The coding passes alone must still give the data back.
      a.Coding();
      g.Coding();
      c.Coding();
      if (!Repaired(block, a.work) || !Repaired(block, g.work) || !Repaired(block, c.work)) {
        std::printf("coding mismatch for %d+%d %s\n", cfg[0], cfg[1], w.name);
        return 1;
      }
      RepairTimes r{t[0], t[1], t[2], t[3], t[4], t[5], t[6]};
      if (w.nibble == GfVariant::Avx512) {
        best512[ci] = r;
        have512[ci] = true;
      }
      char label[16];
      std::snprintf(label, sizeof label, "%d+%d", cfg[0], cfg[1]);
      const auto us = [](double ns) { return ns / 1e3; };
      std::printf(
          "%-6s %-7s %-7s | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %7.2f "
          "%7.2f %7.2f %7.2f %7.2f\n",
          label, w.name, w.isalName, us(r.ours), us(r.ours - r.oursCoding), us(r.oursCoding),
          us(r.gfni), us(r.gfni - r.gfniCoding), us(r.gfniCoding), us(r.isal), us(r.isalSetUp),
          us(r.isalCoding), r.isalSetUp / (r.ours - r.oursCoding), r.isalCoding / r.oursCoding,
          r.isal / r.ours, r.isalCoding / r.gfniCoding, r.isal / r.gfni);
      if (!hasGfni) std::printf("       (no GFNI on this machine: the gfni columns repeat ours)\n");
    }
  }
  std::printf(
      "Columns: ours/gfni/isa-l = set-up plus coding for a fresh loss pattern; ours' setup = "
      "Decode minus its coding pass;\n"
      "ratios (isa-l / ours, same width): setup, coding (nibble), fresh (nibble), g-code = "
      "coding with GFNI, g-fresh = fresh with GFNI.\n\n");

  if (have512[0] && zorvan::GfVariantAvailable(GfVariant::GfniAvx512)) {
    std::printf("Goals (against Debian ISA-L 2.30 avx512, which has no GFNI kernels):\n");
    std::printf("%-6s %16s %18s %22s %22s\n", "k+m", "avx512 coding", "gfni-avx512 coding",
                "fresh, avx512 nibble", "fresh, gfni-avx512");
    std::printf("%-6s %16s %18s %22s %22s\n", "", "goal >= 1.0", "goal >= 2.5", "goal >= 1.5",
                "goal >= 1.5");
    for (int ci = 0; ci < 4; ++ci) {
      const RepairTimes& r = best512[ci];
      char label[16];
      std::snprintf(label, sizeof label, "%d+%d", configs[ci][0], configs[ci][1]);
      std::printf("%-6s %16.2f %18.2f %22.2f %22.2f\n", label, r.isalCoding / r.oursCoding,
                  r.isalCoding / r.gfniCoding, r.isal / r.ours, r.isal / r.gfni);
    }
    std::printf("\n");
  }

  // ---- multiply-add ----
  std::printf("Region multiply-add (k x m calls of %d bytes)\n", kShardSize);
  std::printf("%-6s %-7s %-7s %10s %10s %10s %9s %9s\n", "k+m", "width", "isa-l", "ours",
              "ours-gfni", "isa-l", "ratio", "ratio-gfni");
  for (const auto& cfg : configs) {
    std::mt19937 rng(cfg[0] * 1000 + cfg[1]);
    const Block block(cfg[0], cfg[1], rng);
    for (const Width& w : widths) {
      if (!runs(w)) continue;
      const bool hasGfni = zorvan::GfVariantAvailable(w.gfni);
      OurMulAdd a(block, w.nibble);
      OurMulAdd g(block, hasGfni ? w.gfni : w.nibble);
      IsalMulAdd c(block, w.isalMad);
      const auto t = TimeNs({[&] { a.Run(); }, [&] { c.Run(); }, [&] { g.Run(); }});
      // Same products in the same order: the accumulators must agree.
      if (a.acc != c.acc || g.acc != c.acc) {
        std::printf("multiply-add mismatch for %d+%d %s\n", cfg[0], cfg[1], w.name);
        return 1;
      }
      char label[16];
      std::snprintf(label, sizeof label, "%d+%d", cfg[0], cfg[1]);
      std::printf("%-6s %-7s %-7s %10.2f %10.2f %10.2f %9.2f %9.2f\n", label, w.name, w.isalName,
                  t[0] / 1e3, t[2] / 1e3, t[1] / 1e3, t[1] / t[0], t[1] / t[2]);
    }
  }
  return 0;
}
