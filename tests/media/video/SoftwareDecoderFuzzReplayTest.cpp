// Replays the software decoder's fuzz target over its seed corpus and over mutations of
// it from a fixed seed, so that the ASan build exercises the target the core-only fuzz
// preset cannot build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "../../../fuzz/media/video/SoftwareDecoderFuzz.cpp"

namespace {

TEST(SoftwareDecoderFuzzReplayTest, SeedsAndMutationsDoNotCrash) {
  const std::filesystem::path corpus = ZV_SOFTWARE_DECODER_CORPUS;
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(seeds.size(), 3u) << "seed corpus missing at " << corpus;
  std::mt19937 random(20261213);
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int round = 0; round < 10; ++round) {
      std::vector<uint8_t> input = seed;
      const int edits = 1 + static_cast<int>(random() % 16);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const size_t at = random() % input.size();
        switch (random() % 3) {
          case 0:
            input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
          case 1:
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                         static_cast<uint8_t>(random()));
        }
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
}

}  // namespace
