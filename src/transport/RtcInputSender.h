#pragma once
// RtcInputSender: the bounded queue of outgoing keyboard and pointer records between the
// threads that produce input and the transport thread, which hands them one element at a
// time to the session's input data channels. Pointer motion coalesces: a motion-only
// pointer record (no wheel, no button change) on the same stream with the same buttons
// and a higher order value replaces the last queued element instead of queueing behind
// it. Bounds: an element is 1..32768 bytes, at most 65536 bytes and 256 elements are
// queued; anything beyond closes the sender, drops the queue, and the next drain reports
// the failure once. A transmission the session refuses for its buffered amount (Busy)
// keeps the element and retries after 1 ms; a failed one closes the sender.
//
// Records are plain byte vectors so that the queue logic stays free of Qt.
//
// Thread contract: Enqueue, Stop and Snapshot from any thread; Drain only where the
// scheduler runs it. transmit, failure and scheduler are called without the lock.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvanesse::transport {

using InputRecordBytes = std::vector<uint8_t>;

class RtcInputSender : public std::enable_shared_from_this<RtcInputSender> {
 public:
  enum class Channel : uint8_t { Mouse = 0, Keyboard = 1 };
  enum class Result : uint8_t { Sent = 0, Busy = 1, Failed = 2 };

  static constexpr size_t kMaxElementBytes = 32768;
  static constexpr uint64_t kMaxQueuedBytes = 65536;
  static constexpr size_t kMaxElements = 256;
  static constexpr int kElementsPerPass = 8;
  static constexpr int64_t kPassBudgetNs = 1000000;
  static constexpr int kBusyRetryMs = 1;
  static constexpr const char* kOverflowMessage =
      "RTC input queue exceeded its bound; disconnecting to preserve input state.";
  static constexpr const char* kTransmitFailedMessage =
      "RTC input transmission failed; disconnecting to preserve input state.";

  using Scheduler = std::function<void(std::function<void()>, int delayMs)>;
  using Transmit = std::function<Result(Channel, InputRecordBytes)>;
  using Failure = std::function<void(const char*)>;

  struct Stats {
    uint64_t accepted = 0;
    uint64_t coalesced = 0;
    uint64_t sent = 0;
    uint64_t retries = 0;
    uint64_t queued = 0;
    uint64_t highWater = 0;
  };

  RtcInputSender(Scheduler scheduler, Transmit transmit, Failure failure);

  bool Enqueue(Channel channel, InputRecordBytes record, bool coalesce);
  void Drain();
  void Schedule(int delayMs);
  void Stop();
  Stats Snapshot();

 private:
  struct CoalesceKey {
    uint16_t type = 0;
    uint32_t stream = 0;
    uint16_t buttons = 0;
    uint64_t order = 0;
  };
  struct QueuedInputRecord {
    uint64_t sequence = 0;
    Channel channel = Channel::Mouse;
    InputRecordBytes record;
    CoalesceKey key;
    bool coalescable = false;
  };

  static bool Coalescable(Channel channel, const InputRecordBytes& record, bool coalesce,
                          CoalesceKey& key);

  Scheduler scheduler_;
  Transmit transmit_;
  Failure failure_;
  std::mutex mutex_;
  std::deque<QueuedInputRecord> queue_;
  uint64_t queuedBytes_ = 0;
  uint64_t nextSequence_ = 0;
  Stats stats_;
  const char* pendingFailure_ = nullptr;
  bool drainScheduled_ = false;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace zorvanesse::transport
