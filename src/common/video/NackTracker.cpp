/*
 * Tracks each missing sequence number as a map entry stamped with when the gap was first seen.
 * OnPacket creates entries for skipped numbers and erases any number that arrives. BuildNack walks
 * the entries in key order, drops those past the give-up age and picks the ones due. NextDeadline
 * tells the caller when BuildNack will next have work. Forget drops the gaps that lie inside one
 * frame.
 */
#include "common/video/NackTracker.h"

#include <algorithm>

#include "common/scream/RtcpFeedback.h"
#include "rtc/Rtp.h"

namespace zorvan {

uint64_t NackTracker::RetryUs(uint32_t rttUs) {
  // An RTT of 10 ms gives 20 ms; an RTT of 100 ms gives 60 ms.
  return std::clamp(rttUs, kMinRetryUs, kMaxRetryUs);
}

void NackTracker::OnPacket(uint16_t seq, uint32_t frameKey, uint64_t nowUs) {
  // The first packet only sets the reference point; nothing can be missing before it.
  if (!initialised_) {
    initialised_ = true;
    highest_ = seq;
    highestFrameKey_ = frameKey;
    return;
  }
  const int gap = rtc::seqDiff(seq, highest_);
  if (gap <= 0) {  // old or repeated: it may fill a hole
    Erase(seq);
    return;
  }
  // With highest 100 and seq 105, numbers 101 to 104 are added. Too large a jump clears everything
  // instead.
  if (gap > kMaxMissing || static_cast<int>(missing_.size()) + gap > kMaxMissing) {
    Clear();
  } else {
    // Marks gaps whose revealing packet has the same timestamp as the previous highest; Forget
    // relies on this flag.
    const bool sameFrame = frameKey == highestFrameKey_;
    for (uint16_t s = static_cast<uint16_t>(highest_ + 1); s != seq; ++s) {
      missing_.try_emplace(s, Entry{nowUs, 0, frameKey, 0, sameFrame});
    }
  }
  highest_ = seq;
  highestFrameKey_ = frameKey;
  Erase(seq);
}

std::vector<uint8_t> NackTracker::BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t nowUs,
                                            uint32_t rttUs) {
  const uint64_t retry = RetryUs(rttUs);
  uint16_t due[rtcp::kMaxNackItems];
  size_t count = 0;
  for (auto it = missing_.begin(); it != missing_.end();) {
    Entry& e = it->second;
    // An entry stamped after nowUs is skipped rather than letting the unsigned age wrap.
    if (e.firstMissingUs > nowUs) {
      ++it;
      continue;
    }
    const uint64_t age = nowUs - e.firstMissingUs;
    if (age >= kGiveUpUs) {
      it = missing_.erase(it);
      continue;
    }
    // An entry waits while it is younger than 4 ms, after two requests, or after one request until
    // the retry interval has passed. At most 32 are sent per call; the rest wait for the next
    // call.
    const bool waiting =
        age < kFirstRequestUs || e.requests >= kMaxRequests ||
        (e.requests == 1 && (nowUs < e.lastRequestUs || nowUs - e.lastRequestUs < retry));
    if (!waiting && count < rtcp::kMaxNackItems) {
      due[count++] = it->first;
      e.lastRequestUs = nowUs;
      e.requests += 1;
    }
    ++it;
  }
  return rtcp::BuildNack(senderSsrc, mediaSsrc, std::span<const uint16_t>(due, count));
}

std::optional<uint64_t> NackTracker::NextDeadline(uint64_t nowUs, uint32_t rttUs) const {
  if (missing_.empty()) return std::nullopt;
  const uint64_t retry = RetryUs(rttUs);
  uint64_t earliest = UINT64_MAX;
  for (const auto& [seq, e] : missing_) {
    // Once two requests are sent, only the give-up time remains as a deadline.
    uint64_t deadline = e.firstMissingUs + kGiveUpUs;
    if (e.requests == 0) {
      deadline = std::min(deadline, e.firstMissingUs + kFirstRequestUs);
    } else if (e.requests == 1) {
      deadline = std::min(deadline, e.lastRequestUs + retry);
    }
    earliest = std::min(earliest, deadline);
  }
  return earliest > nowUs ? earliest - nowUs : 0;
}

void NackTracker::Forget(uint32_t frameKey) {
  std::erase_if(missing_, [frameKey](const auto& item) {
    return item.second.sameFrame && item.second.frameKey == frameKey;
  });
}

}  // namespace zorvan
