// A hostile peer's record sequences against the transfer engine, with this side's own
// operations mixed in. The input is a script of steps; each step's first byte chooses:
//   0: one record, its length in the next two bytes (little-endian), its bytes after that;
//      the record is made to look like a clipboard record (magic, version, fixed size,
//      trailing size) so that most steps reach the per-type checks
//   1: the same, unchanged bytes
//   2: Offer of a small item, 3: Tick, 4: SetEnabled, 5: Reset and activate, 6: a send
//      failure for the next record
// Every record the engine sends must be a well-formed clipboard record it accepts itself,
// and the engine never holds more than its three item slots allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "clipboard/TransferEngine.h"
#include "common/records/RecordLayouts.h"

namespace {

using namespace zorvan::protocol;
using namespace zorvan::protocol::clipboard;

void CheckSent(const std::vector<std::byte>& record) {
  if (record.size() < sizeof(ClipboardRecord) || record.size() > sizeof(ClipboardRecord) + kChunkBytes) {
    std::abort();
  }
  const auto fixed = LoadRecord<ClipboardRecord>(reinterpret_cast<const std::uint8_t*>(record.data()));
  if (fixed.header.magic != kRecordMagic || fixed.header.version != kRecordVersion ||
      fixed.header.fixed_size != sizeof(ClipboardRecord) ||
      fixed.header.trailing_size != record.size() - sizeof(ClipboardRecord) ||
      !IsClipboardRecordType(fixed.header.type) || fixed.header.type == MESSAGE_TYPE_CLIPBOARD_STATUS ||
      (fixed.header.flags & RecordFlags::Standard) == 0) {
    std::abort();
  }
  // What this end sends, a peer engine takes as valid.
  TransferEngine peer;
  peer.Activate(true);
  if (!peer.HandleRecord(record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TransferEngine engine;
  bool sendFails = false;
  std::uint64_t now = 1;
  engine.send = [&](const std::vector<std::byte>& record) {
    CheckSent(record);
    if (sendFails) {
      sendFails = false;
      return false;
    }
    return true;
  };
  engine.apply = [](Format format, const std::vector<std::byte>& item) {
    if (item.size() > kMaxItemBytes) std::abort();
    if (format == Format::Image && !IsAcceptablePng(item)) std::abort();
    return !item.empty() && item.front() != std::byte{0};
  };
  engine.Reset();
  engine.Activate(true);
  engine.SendHello(false);

  std::size_t pos = 0;
  std::vector<std::byte> record;
  while (pos < size) {
    const std::uint8_t op = data[pos++] % 7;
    if (op <= 1) {
      if (size - pos < 2) break;
      std::size_t length = data[pos] | (std::size_t(data[pos + 1]) << 8);
      pos += 2;
      if (length > size - pos) length = size - pos;
      record.assign(reinterpret_cast<const std::byte*>(data + pos),
                    reinterpret_cast<const std::byte*>(data + pos + length));
      pos += length;
      if (op == 0 && record.size() >= sizeof(RecordHeader)) {
        RecordHeader header = LoadRecord<RecordHeader>(reinterpret_cast<const std::uint8_t*>(record.data()));
        header.magic = kRecordMagic;
        header.version = kRecordVersion;
        header.fixed_size = sizeof(ClipboardRecord);
        header.type = static_cast<std::uint16_t>(MESSAGE_TYPE_CLIPBOARD_HELLO + (header.type & 3));
        header.trailing_size = static_cast<std::uint32_t>(
            record.size() >= sizeof(ClipboardRecord) ? record.size() - sizeof(ClipboardRecord) : 0);
        StoreRecord(header, reinterpret_cast<std::uint8_t*>(record.data()));
      }
      engine.HandleRecord(record);
    } else if (op == 2) {
      const std::size_t length = pos < size ? data[pos++] * 300u : 0;
      engine.Offer(length % 2 ? Format::Image : Format::Text, std::vector<std::byte>(length));
    } else if (op == 3) {
      now += pos < size ? data[pos++] * 250u : 250u;
      engine.Tick(now);
    } else if (op == 4) {
      engine.SetEnabled(pos < size ? (data[pos++] & 1) != 0 : true);
    } else if (op == 5) {
      engine.Reset();
      engine.Activate(true);
      engine.SendHello(false);
    } else {
      sendFails = true;
    }
    // Incoming bounded by the announced total, outgoing and pending by the offer limit.
    if (engine.BufferedBytes() > 3 * kMaxItemBytes) std::abort();
  }
  return 0;
}
