#pragma once
// The clipboard transfer engine: moves clipboard items between the two ends of a session
// over the reliable clipboard data channel. The protocol is symmetric (an end accepts the
// records it sends, STATUS excepted): a HELLO announces the formats an end accepts, an item
// travels as a numbered transfer of CHUNK records of at most 32768 bytes, each acknowledged
// (ACK, by offset) before the next is sent, the receiver applies the complete item and
// reports a status, and a newer item supersedes an older one. Exactly one chunk is in flight.
//
// The engine knows neither the system clipboard nor the transport: its owner feeds it
// received records and the clock and supplies four callbacks. Callbacks may call back into
// the engine; the engine finishes its own state change before it calls one where it can.
//
// Thread contract: not thread-safe and without locks; every call, and every callback, runs
// on the owner's thread (the client's GUI thread).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zorvan::protocol::clipboard {

// Item formats. The values double as the bits of a HELLO's format mask.
enum class Format : std::uint32_t {
  Text = 1,   // UTF-8 without NUL
  Image = 2,  // PNG
};

inline constexpr std::uint32_t kFormatMaskAll = 3;  // what an enabled end announces
inline constexpr std::size_t kChunkBytes = 32768;
inline constexpr std::size_t kMaxItemBytes = 16777216;
inline constexpr std::uint32_t kMaxImageSidePixels = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 16777216;
inline constexpr std::uint64_t kNoProgressTimeoutMs = 15000;
inline constexpr std::size_t kClipboardRecordFixedBytes = 44;

// Status values of ACK and STATUS records and of TransferEngine::failed: Windows error codes.
namespace status {
inline constexpr unsigned kSuccess = 0;
inline constexpr unsigned kInvalidData = 13;           // the receiver refused a complete item
inline constexpr unsigned kFileTooLarge = 223;         // item too large, or an unacceptable PNG
inline constexpr unsigned kNoData = 232;               // the record could not be sent
inline constexpr unsigned kArithmeticOverflow = 534;   // transfer ids exhausted
inline constexpr unsigned kServiceNotActive = 1062;    // the peer's clipboard is unavailable
inline constexpr unsigned kCancelled = 1223;           // a chunk or superseded item discarded
inline constexpr unsigned kTimeout = 1460;             // no progress for kNoProgressTimeoutMs
}  // namespace status

// A PNG signature and IHDR whose sides are 1..8192 pixels and whose area is at most
// 16777216 pixels, in 33..16777216 bytes. Says nothing about the rest of the file.
bool IsAcceptablePng(std::span<const std::byte> bytes) noexcept;

class TransferEngine {
 public:
  // One item in one of the engine's three slots.
  struct Transfer {
    std::uint32_t format = 0;  // a Format value
    std::vector<std::byte> data;
    bool active = false;
    std::uint64_t id = 0;
  };

  // Hands one complete record to the channel; false = not sent.
  std::function<bool(const std::vector<std::byte>& record)> send;
  // Puts a complete incoming item on the local clipboard; false = refused (status 13), or
  // superseded (1223) when the owner offered a newer item from inside the callback.
  std::function<bool(Format format, const std::vector<std::byte>& item)> apply;
  // Optional: takes every complete incoming item in place of `apply`, for an owner that
  // checks items away from its thread; the item's bytes are handed over. True: the engine
  // holds the item's final acknowledgement until FinishApply; false: refused (status 13).
  // One item is held at a time: a newer one answers the one held with 1223, and one older
  // than the one held is answered 1223 itself.
  std::function<bool(std::uint64_t id, Format format, std::vector<std::byte> item)> applyLater;
  // Readiness or the peer's formats changed.
  std::function<void()> changed;
  // An outgoing transfer failed here, or the peer reported a status.
  std::function<void(unsigned status)> failed;

  TransferEngine() = default;
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Session end or start: inactive, the peer's formats, every slot and the transfer
  // bookkeeping forgotten, the id counter back at 0 (a peer's ids only ever raise it within
  // its own session); then `changed`. The record sequence keeps counting.
  void Reset();
  // At session start, after Reset: the session runs and sharing is `enabled` on this side.
  // Sends nothing; the owner sends the first hello.
  void Activate(bool enabled);
  // Sharing turned on or off on this side: every transfer is dropped and, in a session, the
  // new format mask announced.
  void SetEnabled(bool enabled);
  // A HELLO announcing this side's formats; `reply` marks it as the answer to the peer's.
  void SendHello(bool reply);
  // Offers an item; returns its transfer id, or 0 when it is not offered (silently when the
  // engine is not ready or the peer does not take the format, through `failed` otherwise).
  std::uint64_t Offer(Format format, std::vector<std::byte> item);
  // A local item is on its way but not offered yet (an image still being encoded): the
  // peer's transfers that began before now are older than it, and are answered as
  // superseded (1223) when they complete or when FinishApply comes, as if it had been
  // offered now. Transfers the peer begins later are newer and go on as usual.
  void SupersedeIncoming();
  // One record received on the clipboard channel; false = invalid record.
  bool HandleRecord(std::span<const std::byte> record);
  // The owner's clock, every 250 ms: ends an outgoing transfer without progress.
  void Tick(std::uint64_t nowMs);
  // The owner's answer for the item `id` taken by applyLater: `valid` when it can be put on
  // the clipboard. True (status 0 sent): it is still the newest item, and the owner puts it
  // on the clipboard now. False: refused (13), superseded meanwhile (1223), or no longer
  // held (a newer item, the session's end or the sharing switch; nothing sent).
  bool FinishApply(std::uint64_t id, bool valid);
  // The item held for the owner's answer (0 = none).
  std::uint64_t HeldId() const { return heldId_; }

  // The host side of the protocol numbers its transfers with odd ids; the client never
  // sets this. Only before the first Offer.
  void SetOddIds(bool odd) { oddIds_ = odd; }

  bool Ready() const { return active_ && enabled_ && peerFormats_ != 0; }
  bool Active() const { return active_; }
  bool Enabled() const { return enabled_; }
  bool Sending() const { return sending_; }
  std::uint32_t PeerFormats() const { return peerFormats_; }
  std::uint64_t OutgoingId() const { return outgoingId_; }
  const Transfer& Pending() const { return pending_; }
  std::uint64_t LastCompletedId() const { return lastCompletedId_; }
  std::uint64_t NewestId() const { return newestId_; }
  // Bytes the three slots hold allocated (bounded by three items of kMaxItemBytes).
  std::size_t BufferedBytes() const {
    return incoming_.data.capacity() + outgoing_.data.capacity() + pending_.data.capacity();
  }

 private:
  void ClearSlots();
  void ClearSending();
  void StartNextOutgoing();
  void SendNextChunk();
  // Sends one record with this engine's next sequence; on failure drops the outgoing and
  // pending items and reports kNoData. Returns whether it was sent.
  bool SendRecord(std::uint16_t type, std::uint16_t flags, std::uint64_t transferId,
                  std::uint32_t total, std::uint32_t offset, std::uint32_t formatOrStatus,
                  std::span<const std::byte> data);
  void SendAck(std::uint64_t id, std::uint32_t offset, unsigned statusValue);
  bool HandleStatus(std::uint64_t transferId, std::uint32_t total, std::uint32_t offset,
                    std::uint32_t statusValue, std::size_t trailing);
  bool HandleHello(std::uint16_t flags, std::uint64_t transferId, std::uint32_t total,
                   std::uint32_t offset, std::uint32_t mask, std::size_t trailing);
  bool HandleAck(std::uint64_t transferId, std::uint32_t offset, std::uint32_t statusValue,
                 std::size_t trailing);
  bool HandleChunk(std::uint64_t transferId, std::uint32_t total, std::uint32_t offset,
                   std::uint32_t format, std::span<const std::byte> data);
  void Notify(const std::function<void()>& callback) {
    if (callback) callback();
  }
  void Fail(unsigned statusValue) {
    if (failed) failed(statusValue);
  }

  bool active_ = false;
  bool enabled_ = true;
  bool sending_ = false;
  bool oddIds_ = false;
  std::uint64_t idCounter_ = 0;
  std::uint64_t newestId_ = 0;
  std::uint64_t lastCompletedId_ = 0;
  std::uint32_t peerFormats_ = 0;
  std::uint64_t incomingId_ = 0;
  std::uint32_t incomingTotal_ = 0;
  std::uint32_t bytesSent_ = 0;
  std::uint64_t outgoingId_ = 0;
  std::uint64_t recordSequence_ = 0;
  std::uint64_t lastTickMs_ = 0;
  std::uint64_t lastProgressMs_ = 0;
  std::uint64_t heldId_ = 0;          // item given to applyLater, not yet answered
  std::uint32_t heldBytes_ = 0;       // its size, the offset of its final acknowledgement
  Transfer incoming_;
  Transfer outgoing_;
  Transfer pending_;
  // A record buffer kept between sends so that a chunk costs no allocation; a nested send
  // (from a callback) finds it taken and builds its own.
  std::vector<std::byte> scratch_;
};

}  // namespace zorvan::protocol::clipboard
