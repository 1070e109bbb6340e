/*
 * Runs the host's end of the clipboard channel on one worker thread. Records from the peer's
 * threads are queued in `inbox_` under the mutex; the worker hands them to the transfer engine,
 * ticks the engine's clock, and starts the next command-line offer only when no earlier offer's
 * outcome is still awaited. The engine's callbacks send its records on the channel, tie reported
 * failures to the current offer, and log (and, if asked, save) each item the client sends. Offer
 * outcomes are found by polling the engine after every record and every tick, not through a
 * callback.
 */
#include "host/ClipboardScenario.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

namespace zorvanesse::testhost {

namespace {

using zorvan::protocol::clipboard::Format;
namespace status = zorvan::protocol::clipboard::status;

// Label used both to send the engine's records and to register the receive handler.
constexpr const char* kClipboardLabel = "zorvanesse/clipboard/1";
// Bounds the worker's wait, so the engine is ticked even when no records arrive.
constexpr int kLoopWakeMs = 20;  // the engine's clock advances at least this often

// Steady-clock milliseconds: engine time never jumps with wall-clock changes; only differences
// matter.
std::uint64_t NowMs() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// Lowercase hex of the SHA-256 digest (32 bytes give 64 characters); an empty string if the digest
// call fails.
std::string Sha256Hex(const std::vector<std::byte>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first: byte 0xa7 becomes "a7".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// -1 marks a non-hex character so the caller can reject the whole argument.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every format other than Image is logged as "text".
const char* KindName(Format format) {
  return format == Format::Image ? "image" : "text";
}

}  // namespace

// The item keeps the Text format unless the kind is "png". For "hex", digits are read in pairs:
// "4869" gives bytes 0x48, 0x69. An odd length or any non-hex digit rejects the argument and adds
// nothing.
bool AddClipboardOffer(ClipboardOptions& options, const std::string& kind,
                       const std::string& value) {
  ClipboardItem item;
  if (kind == "text") {
    const auto* p = reinterpret_cast<const std::byte*>(value.data());
    item.bytes.assign(p, p + value.size());
  } else if (kind == "hex") {
    if (value.size() % 2 != 0) return false;
    for (size_t i = 0; i < value.size(); i += 2) {
      const int high = HexDigit(value[i]);
      const int low = HexDigit(value[i + 1]);
      if (high < 0 || low < 0) return false;
      item.bytes.push_back(std::byte(high << 4 | low));
    }
  } else if (kind == "png") {
    // The whole file is read as bytes; its contents are not checked, and an empty file gives an
    // empty item.
    std::ifstream in(value, std::ios::binary);
    if (!in) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
    item.bytes.assign(p, p + bytes.size());
    item.format = Format::Image;
  } else {
    return false;
  }
  // Only a fully parsed argument enables the scenario.
  options.enabled = true;
  options.offers.push_back(std::move(item));
  return true;
}

ClipboardScenario::ClipboardScenario(HostPeer& peer, ClipboardOptions options, HostLog& log)
    : peer_(peer), options_(std::move(options)), log_(log) {
  engine_.SetOddIds(true);
  // Converts the engine's records into packets on the clipboard channel; false when encoding fails
  // or the channel is absent or closed.
  engine_.send = [this](const std::vector<std::byte>& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(record.data());
    return peer_.SendChannelRecords(kClipboardLabel, std::vector<uint8_t>(p, p + record.size()));
  };
  engine_.apply = [this](Format format, const std::vector<std::byte>& item) {
    return Apply(format, item);
  };
  // While an offer is awaited (including the placeholder id set during `Offer`), the reported
  // status becomes that offer's result.
  engine_.failed = [this](unsigned value) {
    log_.Write("clipboard-failed", Field("status", value));
    if (offerId_ != 0) offerStatus_ = value;
  };
  // Runs on the peer's threads and only queues, so only the worker touches the engine.
  peer_.AddRecordHandler(kClipboardLabel, [this](std::vector<uint8_t> record) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(record));
    }
    wake_.notify_one();
  });
  thread_ = std::thread([this] { Run(); });
}

// `stop_` is set under the mutex so the worker's wait predicate cannot miss it. The join comes
// before the members are destroyed, because the worker uses the engine and the log.
ClipboardScenario::~ClipboardScenario() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// The lock is held only to wait and to take the inbox. The peer's threads can queue records while
// the engine works.
void ClipboardScenario::Run() {
  engine_.Reset();
  engine_.Activate(true);
  engine_.Tick(NowMs());
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(kLoopWakeMs),
                   [this] { return stop_ || !inbox_.empty(); });
    // Swapping takes the whole batch at once and leaves `inbox_` empty for new records.
    std::deque<std::vector<uint8_t>> records;
    records.swap(inbox_);
    lock.unlock();
    for (const auto& record : records) {
      // An invalid record is logged only by its size, and processing goes on.
      if (!engine_.HandleRecord(std::as_bytes(std::span<const uint8_t>(record))))
        log_.Write("clipboard-invalid", Field("size", record.size()));
      // Checked after each record, since any record may finish or reject the awaited offer.
      CheckOfferOutcome();
    }
    engine_.Tick(NowMs());
    CheckOfferOutcome();
    // One offer at a time: only when none is awaited, offers remain, and the engine reports ready.
    if (offerId_ == 0 && nextOffer_ < options_.offers.size() && engine_.Ready()) OfferNext();
    lock.lock();
  }
}

void ClipboardScenario::OfferNext() {
  const ClipboardItem& item = options_.offers[nextOffer_++];
  // The result if the offer ends without any status reported by the client.
  offerStatus_ = status::kCancelled;  // unless the client reports otherwise
  // A non-zero placeholder, so `failed` reports raised inside `engine_.Offer` are recorded for
  // this offer.
  offerId_ = ~std::uint64_t(0);       // `failed` during the offer belongs to it
  const std::uint64_t id = engine_.Offer(item.format, item.bytes);
  log_.Write("clipboard-offer", Field("id", id) + ", " + Field("kind", KindName(item.format)) +
                                    ", " + Field("size", item.bytes.size()));
  // Id 0 means the engine did not start the offer. Its result is logged at once, and the next loop
  // pass may offer the next item.
  if (id == 0) {
    log_.Write("clipboard-result", Field("id", id) + ", " + Field("status", offerStatus_));
    offerId_ = 0;
    return;
  }
  offerId_ = id;
  // The transfer may already have ended inside `Offer`.
  CheckOfferOutcome();
}

// The offer is still open while the engine is sending it or holds it as the active pending
// transfer. Otherwise it is success if it is the engine's last completed id, and the last reported
// status if not.
void ClipboardScenario::CheckOfferOutcome() {
  if (offerId_ == 0) return;
  if (engine_.Sending() && engine_.OutgoingId() == offerId_) return;
  if (engine_.Pending().active && engine_.Pending().id == offerId_) return;
  const unsigned value = engine_.LastCompletedId() == offerId_ ? status::kSuccess : offerStatus_;
  log_.Write("clipboard-result", Field("id", offerId_) + ", " + Field("status", value));
  offerId_ = 0;
}

// `received_` numbers items in order of arrival, so a third received item that is an image is
// saved as clipboard-3.png. The function returns true even when saving fails; a failed write only
// leaves out the "path" field.
bool ClipboardScenario::Apply(Format format, const std::vector<std::byte>& item) {
  ++received_;
  std::string fields = Field("kind", KindName(format)) + ", " + Field("size", item.size()) + ", " +
                       Field("sha256", Sha256Hex(item));
  if (format == Format::Text) {
    // The text is logged as its raw bytes; JsonQuote escapes control characters.
    fields +=
        ", " + Field("text", std::string(reinterpret_cast<const char*>(item.data()), item.size()));
  } else if (!options_.saveDirectory.empty()) {
    const std::string path =
        options_.saveDirectory + "/clipboard-" + std::to_string(received_) + ".png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(item.data()), std::streamsize(item.size()));
    if (out) fields += ", " + Field("path", path);
  }
  log_.Write("clipboard-item", fields);
  return true;
}

}  // namespace zorvanesse::testhost
