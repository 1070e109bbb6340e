#pragma once
// Clipboard scenario of the local test host: the host's end of "zorvanesse/clipboard/1".
// A transfer engine with the host's odd transfer ids answers the client's HELLO, takes the
// client's items (each logged as "clipboard-item" with its kind, size and SHA-256, a text
// also with the text itself; an image also written to the save directory when one is
// given) and, once the client is ready, offers the items given on the command line in their
// order, each after the previous one's outcome ("clipboard-offer", then "clipboard-result"
// with the status the client reported, 0 when it applied the item).
//
// Thread contract: the engine runs on the scenario's own thread; the peer layer's threads
// only queue received records for it. The destructor stops the thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/TransferEngine.h"
#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

struct ClipboardItem {
  zorvan::protocol::clipboard::Format format = zorvan::protocol::clipboard::Format::Text;
  std::vector<std::byte> bytes;
};

struct ClipboardOptions {
  bool enabled = false;
  std::vector<ClipboardItem> offers;  // offered in this order
  std::string saveDirectory;          // received images go here when set
};

// Adds one command-line item: kind "text" (the argument's bytes), "hex" (text bytes written
// as hex digits, for texts a command line cannot carry) or "png" (a file's bytes). False
// when the argument is unusable.
bool AddClipboardOffer(ClipboardOptions& options, const std::string& kind,
                       const std::string& value);

class ClipboardScenario {
 public:
  // Registers the record handler: before the peer answers.
  ClipboardScenario(HostPeer& peer, ClipboardOptions options, HostLog& log);
  ~ClipboardScenario();
  ClipboardScenario(const ClipboardScenario&) = delete;
  ClipboardScenario& operator=(const ClipboardScenario&) = delete;

 private:
  void Run();
  void OfferNext();
  void CheckOfferOutcome();
  bool Apply(zorvan::protocol::clipboard::Format format, const std::vector<std::byte>& item);

  HostPeer& peer_;
  ClipboardOptions options_;
  HostLog& log_;
  zorvan::protocol::clipboard::TransferEngine engine_;
  size_t nextOffer_ = 0;
  std::uint64_t offerId_ = 0;  // the offer whose outcome is awaited, 0 = none
  unsigned offerStatus_ = 0;   // the last status reported for it
  std::uint64_t received_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<uint8_t>> inbox_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorvanesse::testhost
