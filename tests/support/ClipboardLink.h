#pragma once
// Two clipboard transfer engines back to back, as the client and the host of one session:
// every record an engine sends is queued on its way to the other and delivered by Pump, in
// order, so that the engines never call each other from inside a callback. The link keeps a
// trace of the records in delivery order, what each side applied and what it reported.
// Thread contract: one thread (the test's).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/TransferEngine.h"
#include "common/records/RecordLayouts.h"

namespace zorvan::test {

// A clipboard record's fixed part read back, with its data length.
struct ClipboardRecordView {
  protocol::RecordHeader header{};
  std::uint64_t transferId = 0;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::uint32_t formatOrStatus = 0;
  std::size_t dataBytes = 0;
};

inline ClipboardRecordView ReadClipboardRecord(std::span<const std::byte> record) {
  ClipboardRecordView view;
  if (record.size() < sizeof(protocol::ClipboardRecord)) return view;
  const auto fixed = protocol::LoadRecord<protocol::ClipboardRecord>(
      reinterpret_cast<const std::uint8_t*>(record.data()));
  view.header = fixed.header;
  view.transferId = fixed.transfer_id;
  view.total = fixed.total_size;
  view.offset = fixed.offset;
  view.formatOrStatus = fixed.format_or_status;
  view.dataBytes = record.size() - sizeof(protocol::ClipboardRecord);
  return view;
}

// A clipboard record built by hand, for records an engine never sends or must refuse.
inline std::vector<std::byte> MakeClipboardRecord(std::uint16_t type, std::uint64_t transferId,
                                                  std::uint32_t total, std::uint32_t offset,
                                                  std::uint32_t formatOrStatus,
                                                  std::span<const std::byte> data = {},
                                                  std::uint16_t flags = 2,
                                                  std::uint64_t sequence = 1) {
  protocol::ClipboardRecord fixed{};
  fixed.header = protocol::MakeRecordHeader(static_cast<protocol::MessageType>(type), sequence,
                                            static_cast<std::uint32_t>(data.size()), flags);
  fixed.header.flags = flags;
  fixed.header.fixed_size = sizeof(fixed);
  fixed.transfer_id = transferId;
  fixed.total_size = total;
  fixed.offset = offset;
  fixed.format_or_status = formatOrStatus;
  std::vector<std::byte> record(sizeof(fixed) + data.size());
  protocol::StoreRecord(fixed, reinterpret_cast<std::uint8_t*>(record.data()));
  if (!data.empty()) std::memcpy(record.data() + sizeof(fixed), data.data(), data.size());
  return record;
}

inline std::vector<std::byte> Bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(p, p + text.size());
}

class ClipboardLink {
 public:
  struct Side {
    protocol::clipboard::TransferEngine engine;
    std::vector<std::pair<protocol::clipboard::Format, std::vector<std::byte>>> applied;
    std::vector<unsigned> failures;
    int changes = 0;
    bool accept = true;     // what apply answers
    bool sendWorks = true;  // what send answers
  };
  struct Delivery {
    int to;  // 0 = side a, 1 = side b
    ClipboardRecordView view;
    bool valid;
  };

  // Side a is the client (even ids), side b the host (odd ids).
  ClipboardLink() {
    Wire(a, 1);
    Wire(b, 0);
    b.engine.SetOddIds(true);
  }

  // Both sides reset, activated (enabled) and greeted; the hellos delivered.
  void StartSession(std::uint64_t nowMs = 1000) {
    for (Side* side : {&a, &b}) {
      side->engine.Reset();
      side->engine.Activate(true);
      side->engine.Tick(nowMs);
    }
    a.engine.SendHello(false);
    b.engine.SendHello(false);
    Pump();
  }

  // Delivers queued records until none are left (or `limit` deliveries); returns how many.
  int Pump(int limit = 1 << 30) {
    int done = 0;
    while (!queue_.empty() && done < limit) {
      auto [to, record] = std::move(queue_.front());
      queue_.pop_front();
      Side& side = to == 0 ? a : b;
      const bool valid = side.engine.HandleRecord(record);
      trace.push_back({to, ReadClipboardRecord(record), valid});
      ++done;
    }
    return done;
  }

  // Drops queued records instead of delivering them (a peer that never answers).
  void DropQueued() { queue_.clear(); }
  std::size_t Queued() const { return queue_.size(); }

  Side a;
  Side b;
  std::vector<Delivery> trace;

 private:
  void Wire(Side& side, int to) {
    side.engine.send = [this, &side, to](const std::vector<std::byte>& record) {
      if (!side.sendWorks) return false;
      queue_.emplace_back(to, record);
      return true;
    };
    side.engine.apply = [&side](protocol::clipboard::Format format,
                                const std::vector<std::byte>& item) {
      if (side.accept) side.applied.emplace_back(format, item);
      return side.accept;
    };
    side.engine.changed = [&side] { ++side.changes; };
    side.engine.failed = [&side](unsigned status) { side.failures.push_back(status); };
  }

  std::deque<std::pair<int, std::vector<std::byte>>> queue_;
};

}  // namespace zorvan::test
