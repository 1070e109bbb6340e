/*
 * Runs the symmetric clipboard protocol. HandleRecord checks each incoming record and passes it to
 * the status, hello, ack or chunk handler. Offer queues a local item in pending_, and
 * StartNextOutgoing moves it to outgoing_ and sends its first chunk. Each ack whose offset equals
 * the bytes sent releases the next chunk, and Tick ends a send that makes no progress. Incoming
 * chunks build up in incoming_ until the item is complete; then applyLater or apply takes it, and
 * the final ack carries the result. Ids from both sides share one counter and are compared with
 * newestId_, so older items get dropped.
 */
#include "clipboard/TransferEngine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "common/records/RecordLayouts.h"

namespace zorvan::protocol::clipboard {
namespace {

// HandleRecord compares header.fixed_size with sizeof(ClipboardRecord), so the fixed part must be
// exactly the declared size.
static_assert(sizeof(ClipboardRecord) == kClipboardRecordFixedBytes);
// The largest chunk SendNextChunk builds is then exactly the largest data part a record may carry,
// which is also the upper bound HandleRecord accepts.
static_assert(kChunkBytes == kMaxClipboardDataBytes);

// Ids are 2 * counter (+1 on the odd side); the counter stops short of overflowing that.
constexpr std::uint64_t kMaxIdCounter = std::numeric_limits<std::uint64_t>::max() / 2;

// Every accepted PNG must start with these 16 bytes, checked with a single memcmp before any IHDR
// field is read.
constexpr std::array<std::uint8_t, 16> kPngSignatureAndIhdr = {
    0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
constexpr std::size_t kMinPngBytes = 33;  // signature, IHDR chunk with its CRC

// Big-endian read; callers make sure four bytes are readable. Example: bytes 00 00 01 00 give 256.
std::uint32_t LoadBigEndian32(const std::byte* p) noexcept {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Only a single format value passes; 0 and the combined mask 3 fail, so every offer or chunk names
// exactly one format.
bool IsFormat(std::uint32_t value) noexcept {
  return value == std::uint32_t(Format::Text) || value == std::uint32_t(Format::Image);
}

}  // namespace

// The size check comes first so that the reads at offsets 16..23 stay inside the 33-byte minimum.
bool IsAcceptablePng(std::span<const std::byte> bytes) noexcept {
  if (bytes.size() < kMinPngBytes || bytes.size() > kMaxItemBytes) return false;
  if (std::memcmp(bytes.data(), kPngSignatureAndIhdr.data(), kPngSignatureAndIhdr.size()) != 0) {
    return false;
  }
  const std::uint32_t width = LoadBigEndian32(bytes.data() + 16);
  const std::uint32_t height = LoadBigEndian32(bytes.data() + 20);
  if (width < 1 || width > kMaxImageSidePixels || height < 1 || height > kMaxImageSidePixels) {
    return false;
  }
  // The product is taken in 64 bits. 8192 x 8192 = 67108864 is refused although each side passes;
  // 4096 x 4096 = 16777216 is accepted exactly.
  return std::uint64_t{width} * height <= kMaxImagePixels;
}

// enabled_, oddIds_ and scratch_ are left as they are; Activate sets enabled_ next.
void TransferEngine::Reset() {
  active_ = false;
  peerFormats_ = 0;
  ClearSlots();
  incomingId_ = 0;
  incomingTotal_ = 0;
  sending_ = false;
  outgoingId_ = 0;
  bytesSent_ = 0;
  lastTickMs_ = 0;
  lastProgressMs_ = 0;
  newestId_ = 0;
  lastCompletedId_ = 0;
  idCounter_ = 0;
  heldId_ = 0;
  heldBytes_ = 0;
  Notify(changed);
}

// peerFormats_ stays 0 from Reset, so Ready() is false until the peer's hello arrives.
void TransferEngine::Activate(bool enabled) {
  active_ = true;
  enabled_ = enabled;
}

// Because heldId_ is cleared, a later FinishApply for the held item returns false and sends
// nothing. The hello goes out only after all state is cleared, so a failed send finds nothing left
// to drop.
void TransferEngine::SetEnabled(bool enabled) {
  enabled_ = enabled;
  ClearSlots();
  heldId_ = 0;
  heldBytes_ = 0;
  sending_ = false;
  outgoingId_ = 0;
  lastCompletedId_ = 0;
  if (active_) SendHello(false);
  Notify(changed);
}

void TransferEngine::SendHello(bool reply) {
  const std::uint16_t flags =
      RecordFlags::Standard | (reply ? RecordFlags::Answer : std::uint16_t{0});
  // Id, total and offset are zero because HandleHello rejects a hello with any of them set; a
  // disabled side announces mask 0, which leaves the receiving engine not Ready.
  SendRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, flags, 0, 0, 0, enabled_ ? kFormatMaskAll : 0, {});
}

std::uint64_t TransferEngine::Offer(Format format, std::vector<std::byte> item) {
  const auto formatValue = static_cast<std::uint32_t>(format);
  // The format value is tested as a bit of the peer's mask. Example: Image (2) against a peer mask
  // of 1 gives 0, and the offer is silently skipped.
  if (!IsFormat(formatValue) || !Ready() || (peerFormats_ & formatValue) == 0) return 0;
  if (item.size() > kMaxItemBytes || (format == Format::Image && !IsAcceptablePng(item))) {
    Fail(status::kFileTooLarge);
    return 0;
  }
  // The check comes before the increment, so counter * 2 + 1 can never wrap.
  if (idCounter_ >= kMaxIdCounter) {
    Fail(status::kArithmeticOverflow);
    return 0;
  }
  ++idCounter_;
  // Example: a counter of 5 gives id 10 on the even side and 11 on the odd side. HandleChunk
  // raises the counter to the peer's ids, so each side's new offers number above what it has seen.
  const std::uint64_t id = idCounter_ * 2 + (oddIds_ ? 1 : 0);
  newestId_ = id;
  // While a transfer is sending, the item waits here; a second Offer before it starts replaces it,
  // so at most one item queues.
  pending_ = Transfer{formatValue, std::move(item), true, id};  // drops an older pending item
  if (!sending_) StartNextOutgoing();
  return id;
}

void TransferEngine::SupersedeIncoming() {
  // Every id seen from the peer is at most 2 * counter + 1: the transfers under way lie
  // below 2 * (counter + 1), the id of this side's next offer (on the even side).
  if (idCounter_ < kMaxIdCounter) newestId_ = std::max(newestId_, (idCounter_ + 1) * 2);
}

void TransferEngine::Tick(std::uint64_t nowMs) {
  if (sending_) {
    // Zero means the timer has not started yet (SendNextChunk copies lastTickMs_, which is 0
    // before the first tick), so the first tick starts it.
    if (lastProgressMs_ == 0) lastProgressMs_ = nowMs;
    // Example: with progress at 1000, a tick at 16001 times out (15001 > 15000) and one at 16000
    // does not. The first test keeps a clock that steps back from wrapping the unsigned
    // difference.
    if (nowMs > lastProgressMs_ && nowMs - lastProgressMs_ > kNoProgressTimeoutMs) {
      outgoing_ = {};
      pending_ = {};
      sending_ = false;
      outgoingId_ = 0;
      // Set before Fail, so a transfer the failed callback starts stamps its progress with the
      // current time.
      lastTickMs_ = nowMs;
      Fail(status::kTimeout);
      return;
    }
  }
  lastTickMs_ = nowMs;
}

// sending_ and outgoingId_ are not touched; callers reset them.
void TransferEngine::ClearSlots() {
  incoming_ = {};
  outgoing_ = {};
  pending_ = {};
}

void TransferEngine::ClearSending() {
  sending_ = false;
  outgoing_ = {};
  outgoingId_ = 0;
}

void TransferEngine::StartNextOutgoing() {
  if (!pending_.active || !Ready()) return;
  outgoing_ = std::move(pending_);
  // The move copies active = true, so without this reset the same item would be sent again.
  pending_ = {};
  outgoingId_ = outgoing_.id;
  bytesSent_ = 0;
  sending_ = true;
  SendNextChunk();
}

void TransferEngine::SendNextChunk() {
  const std::size_t size = outgoing_.data.size();
  // Example: a 70000-byte item goes out as chunks at 0 and 32768 of 32768 bytes each, then 4464
  // bytes at 65536. An empty item sends one chunk of 0 bytes with total 0, which HandleChunk
  // completes at once.
  const std::size_t n = std::min(size - bytesSent_, kChunkBytes);
  const std::uint32_t offset = bytesSent_;
  bytesSent_ += static_cast<std::uint32_t>(n);
  // The no-progress timer restarts at the time of the last tick.
  lastProgressMs_ = lastTickMs_;
  // The chunk is copied into the record before `send` runs, so a callback that replaces the
  // outgoing slot cannot pull the bytes away underneath.
  SendRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, RecordFlags::Standard, outgoing_.id,
             static_cast<std::uint32_t>(size), offset, outgoing_.format,
             std::span<const std::byte>(outgoing_.data).subspan(offset, n));
}

bool TransferEngine::SendRecord(std::uint16_t type, std::uint16_t flags, std::uint64_t transferId,
                                std::uint32_t total, std::uint32_t offset,
                                std::uint32_t formatOrStatus, std::span<const std::byte> data) {
  // The sequence advances even when the send then fails.
  ++recordSequence_;
  ClipboardRecord fixed{};
  fixed.header = MakeRecordHeader(static_cast<MessageType>(type), recordSequence_,
                                  static_cast<std::uint32_t>(data.size()), flags);
  fixed.transfer_id = transferId;
  fixed.total_size = total;
  fixed.offset = offset;
  fixed.format_or_status = formatOrStatus;

  // Whichever buffer has more capacity after the send is kept for the next record.
  std::vector<std::byte> record = std::move(scratch_);
  scratch_ = {};
  record.resize(sizeof(ClipboardRecord) + data.size());
  StoreRecord(fixed, reinterpret_cast<std::uint8_t*>(record.data()));
  if (!data.empty()) std::memcpy(record.data() + sizeof(ClipboardRecord), data.data(), data.size());

  // A missing send callback counts as a failed send.
  const bool sent = send && send(record);
  if (scratch_.capacity() < record.capacity()) scratch_ = std::move(record);
  if (sent) return true;
  // Only the outgoing side is dropped; incoming_ and any held item stay.
  outgoing_ = {};
  pending_ = {};
  sending_ = false;
  outgoingId_ = 0;
  Fail(status::kNoData);
  return false;
}

void TransferEngine::SendAck(std::uint64_t id, std::uint32_t offset, unsigned statusValue) {
  SendRecord(MESSAGE_TYPE_CLIPBOARD_ACK, RecordFlags::Standard, id, 0, offset, statusValue, {});
}

bool TransferEngine::HandleRecord(std::span<const std::byte> record) {
  if (!active_) return false;
  // The size bounds come before LoadRecord, so it reads only within the record. False means
  // malformed; a refused transfer is still true, answered by an ack.
  if (record.size() < sizeof(ClipboardRecord) ||
      record.size() > sizeof(ClipboardRecord) + kChunkBytes) {
    return false;
  }
  const auto fixed = LoadRecord<ClipboardRecord>(reinterpret_cast<const std::uint8_t*>(record.data()));
  const RecordHeader& header = fixed.header;
  const std::size_t trailing = record.size() - sizeof(ClipboardRecord);
  // Example: a record of 44 + 100 bytes must carry trailing_size 100.
  if (header.magic != kRecordMagic || header.version != kRecordVersion ||
      header.fixed_size != sizeof(ClipboardRecord) || header.trailing_size != trailing) {
    return false;
  }
  switch (header.type) {
    case MESSAGE_TYPE_CLIPBOARD_STATUS:
      return HandleStatus(fixed.transfer_id, fixed.total_size, fixed.offset,
                          fixed.format_or_status, trailing);
    case MESSAGE_TYPE_CLIPBOARD_HELLO:
      return HandleHello(header.flags, fixed.transfer_id, fixed.total_size, fixed.offset,
                         fixed.format_or_status, trailing);
    case MESSAGE_TYPE_CLIPBOARD_ACK:
      return HandleAck(fixed.transfer_id, fixed.offset, fixed.format_or_status, trailing);
    case MESSAGE_TYPE_CLIPBOARD_CHUNK:
      return HandleChunk(fixed.transfer_id, fixed.total_size, fixed.offset,
                         fixed.format_or_status, record.subspan(sizeof(ClipboardRecord)));
    default:
      return false;
  }
}

bool TransferEngine::HandleStatus(std::uint64_t transferId, std::uint32_t total,
                                  std::uint32_t offset, std::uint32_t statusValue,
                                  std::size_t trailing) {
  // A STATUS must carry a failure code and no other field.
  if (trailing != 0 || transferId != 0 || total != 0 || offset != 0 ||
      statusValue == status::kSuccess) {
    return false;
  }
  outgoing_ = {};
  pending_ = {};
  sending_ = false;
  outgoingId_ = 0;
  lastCompletedId_ = 0;
  // The peer's clipboard is gone, so its formats are cleared and changed runs before failed
  // reports the code. incoming_ stays.
  if (statusValue == status::kServiceNotActive) {
    peerFormats_ = 0;
    Notify(changed);
  }
  Fail(statusValue);
  return true;
}

bool TransferEngine::HandleHello(std::uint16_t flags, std::uint64_t transferId,
                                 std::uint32_t total, std::uint32_t offset, std::uint32_t mask,
                                 std::size_t trailing) {
  // A mask above kFormatMaskAll is rejected.
  if (trailing != 0 || transferId != 0 || total != 0 || offset != 0 || mask > kFormatMaskAll) {
    return false;
  }
  peerFormats_ = mask;
  // Only a hello without the Answer flag is answered, so two engines exchange one pair and never
  // echo back and forth.
  if ((flags & RecordFlags::Answer) == 0) SendHello(true);
  // A peer that now accepts nothing, or this side disabled, drops every slot.
  if (!Ready()) {
    ClearSlots();
    sending_ = false;
    outgoingId_ = 0;
  }
  Notify(changed);
  return true;
}

bool TransferEngine::HandleAck(std::uint64_t transferId, std::uint32_t offset,
                               std::uint32_t statusValue, std::size_t trailing) {
  if (trailing != 0) return false;
  // An ack for another id, or one that comes while idle, is accepted and ignored.
  if (!sending_ || transferId != outgoingId_) return true;
  if (statusValue != status::kSuccess) {
    ClearSending();
    // Cancelled is the peer discarding the item, so it is not reported as a failure.
    if (statusValue != status::kCancelled) Fail(statusValue);
    if (pending_.active && Ready()) StartNextOutgoing();
    return true;
  }
  // Example: after 32768 of 70000 bytes, only an ack at offset 32768 releases the next chunk; the
  // ack at 70000 completes the transfer.
  if (offset != bytesSent_) return false;
  lastProgressMs_ = lastTickMs_;
  if (bytesSent_ < outgoing_.data.size()) {
    SendNextChunk();
    return true;
  }
  lastCompletedId_ = transferId;
  ClearSending();
  if (pending_.active && Ready()) StartNextOutgoing();
  return true;
}

bool TransferEngine::HandleChunk(std::uint64_t transferId, std::uint32_t total,
                                 std::uint32_t offset, std::uint32_t format,
                                 std::span<const std::byte> data) {
  const std::size_t n = data.size();
  // Example: at offset 32768 with total 40000, a chunk may hold at most 7232 bytes. An empty chunk
  // is valid only for an empty item.
  if (transferId == 0 || total > kMaxItemBytes || !IsFormat(format) || offset > total ||
      n > total - offset || (n == 0 && total != 0)) {
    return false;
  }
  // A side that is disabled or knows no peer formats cancels every chunk but reports the record as
  // valid.
  if (!enabled_ || peerFormats_ == 0) {
    SendAck(transferId, offset, status::kCancelled);
    return true;
  }
  // An id that would take the counter to its end would leave this side unable to number
  // its own items for the rest of the session: refused.
  if (transferId / 2 >= kMaxIdCounter) {
    SendAck(transferId, offset, status::kArithmeticOverflow);
    return true;
  }
  // Example: peer id 21 raises the counter to at least 10, so this side's next even id is 22.
  idCounter_ = std::max(idCounter_, transferId / 2);
  // A chunk at offset 0 always starts a new transfer, dropping any partial one.
  if (offset == 0) {
    incoming_ = Transfer{format, {}, true, transferId};
    incomingId_ = transferId;
    incomingTotal_ = total;
  }
  // Out-of-order, foreign or inconsistent chunks are cancelled; the slot is left as it was.
  if (!incoming_.active || transferId != incomingId_ || total != incomingTotal_ ||
      format != incoming_.format || offset != incoming_.data.size()) {
    SendAck(transferId, offset, status::kCancelled);
    return true;
  }
  std::vector<std::byte>& buffer = incoming_.data;
  // The whole announced size at once (at most kMaxItemBytes): no copies as the item grows,
  // and pages the peer never fills are never touched.
  if (buffer.capacity() < total) buffer.reserve(total);
  buffer.insert(buffer.end(), data.begin(), data.end());
  // The value fits 32 bits because total is at most kMaxItemBytes.
  const auto received = static_cast<std::uint32_t>(buffer.size());
  if (received < total) {
    SendAck(transferId, received, status::kSuccess);
    return true;
  }

  Transfer item = std::move(incoming_);
  // The slot is emptied before any callback, so a re-entrant chunk finds it free.
  incoming_ = {};
  // Stays 13 when apply refuses the item, or when neither callback is set.
  unsigned result = status::kInvalidData;
  // Example: with newestId_ 16, a completing peer id 15 is answered 1223.
  if (transferId < newestId_ || transferId < heldId_) {
    result = status::kCancelled;  // superseded by a newer item on either side, or held
  } else if (format == std::uint32_t(Format::Image) && !IsAcceptablePng(item.data)) {
    result = status::kInvalidData;
  } else if (applyLater) {
    // The earlier held item is answered 1223 and unheld before the callback, so a FinishApply for
    // it inside the callback returns false.
    if (heldId_ != 0) SendAck(heldId_, heldBytes_, status::kCancelled);
    heldId_ = 0;
    heldBytes_ = 0;
    if (applyLater(transferId, static_cast<Format>(format), std::move(item.data))) {
      heldId_ = transferId;
      heldBytes_ = received;
      // No ack now; FinishApply sends it, at offset heldBytes_.
      return true;
    }
  } else if (apply) {
    if (apply(static_cast<Format>(format), item.data)) {
      // Raising newestId_ makes older transfers from either side that complete later answer 1223.
      newestId_ = transferId;
      result = status::kSuccess;
    } else if (transferId < newestId_) {
      result = status::kCancelled;  // the owner offered a newer item meanwhile
    }
  }
  SendAck(transferId, received, result);
  return true;
}

bool TransferEngine::FinishApply(std::uint64_t id, bool valid) {
  // Held state is cleared before any ack, so a repeated call for the same id returns false.
  // Example: held id 15 after SupersedeIncoming raised newestId_ to 16 gets 1223.
  if (id == 0 || id != heldId_) return false;
  const std::uint32_t bytes = heldBytes_;
  heldId_ = 0;
  heldBytes_ = 0;
  if (!valid) {
    SendAck(id, bytes, status::kInvalidData);
    return false;
  }
  if (id < newestId_) {
    SendAck(id, bytes, status::kCancelled);  // a newer item on either side meanwhile
    return false;
  }
  newestId_ = id;
  SendAck(id, bytes, status::kSuccess);
  return true;
}

}  // namespace zorvan::protocol::clipboard
