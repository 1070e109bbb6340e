#pragma once
// Missing RTP sequence numbers of one received stream, and the generic NACKs that ask
// for them: first 4 ms after the gap was seen, once more after a retry interval taken
// from the round-trip time (20 to 60 ms), and forgotten 85 ms after the gap was seen.
// At most 512 numbers are tracked; a larger jump forgets them all.
//
// Not thread-safe: the owner serialises all calls.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zorvan {

class NackTracker {
 public:
  static constexpr uint64_t kFirstRequestUs = 4'000;
  static constexpr uint64_t kGiveUpUs = 85'000;
  static constexpr uint32_t kMinRetryUs = 20'000;
  static constexpr uint32_t kMaxRetryUs = 60'000;
  static constexpr int kMaxMissing = 512;
  static constexpr uint32_t kMaxRequests = 2;

  struct Entry {
    uint64_t firstMissingUs = 0;
    uint64_t lastRequestUs = 0;  // 0 before the first request
    uint32_t frameKey = 0;       // RTP timestamp of the packet that revealed the gap
    uint32_t requests = 0;
    bool sameFrame = false;  // the gap lies inside one frame
  };

  void OnPacket(uint16_t seq, uint32_t frameKey, uint64_t nowUs);
  // A NACK naming the numbers due now (at most 32, lowest first); empty when none is due.
  std::vector<uint8_t> BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t nowUs,
                                 uint32_t rttUs);
  // Microseconds until the next request or give-up; 0 when overdue; none when empty.
  std::optional<uint64_t> NextDeadline(uint64_t nowUs, uint32_t rttUs) const;
  // Stops asking for the numbers missing inside the frame with this RTP timestamp.
  void Forget(uint32_t frameKey);
  void Clear() { missing_.clear(); }
  void Erase(uint16_t seq) { missing_.erase(seq); }

  size_t Size() const { return missing_.size(); }
  const std::map<uint16_t, Entry>& Entries() const { return missing_; }

 private:
  static uint64_t RetryUs(uint32_t rttUs);

  std::map<uint16_t, Entry> missing_;
  uint16_t highest_ = 0;
  uint32_t highestFrameKey_ = 0;
  bool initialised_ = false;
};

}  // namespace zorvan
