// A hostile host's clipboard records against the clipboard controller on an in-process
// clipboard (offscreen platform). The input is a script of steps; each step's first byte
// chooses (modulo 7):
//   0: a HELLO with the next byte as its format mask
//   1: one complete item as a CHUNK: an id (next byte, times a large odd factor so that
//      the top of the id space is reached), the format (bit 3 of the step byte: image),
//      then a two-byte little-endian length and the item
//   2: a record of raw bytes (two-byte length, then the bytes)
//   3: the session starts again, 4: the sharing switch flips
//   5: the host's items being decoded are waited for and their results taken up (texts
//      and images reach the clipboard and the history only then)
//   6: the items being decoded are taken up as in 5, then a history entry (the next byte
//      chooses) is restored
// Nothing may crash; what the overlay is shown of the history stays bounded, the records
// the controller sends are clipboard records, and the engine's buffers stay bounded.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSettings>
#include <QThread>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "QtFuzzApplication.h"
#include "clipboard/ClipboardController.h"
#include "support/ClipboardLink.h"

namespace {

using namespace zorvan::protocol;
using namespace zorvan::protocol::clipboard;
using zorvanesse::clipboard::ClipboardController;

constexpr std::uint64_t kIdFactor = 0x0123456789ABCDEFull;  // odd: ids cover the whole space
// A wait for the worker: rounds this short, as a small item is decoded in microseconds, and
// at most two seconds in all.
constexpr unsigned long kWaitRoundUs = 20;
constexpr int kMaxWaitRounds = 100000;

void Deliver(ClipboardController& controller, const std::vector<std::byte>& record) {
  controller.HandleRecord(
      QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
}

// Waits (boundedly) for the host's items on the controller's worker and takes up what it
// posted.
void TakeUpDecodedItems(ClipboardController& controller) {
  for (int round = 0; round < kMaxWaitRounds && controller.DecodingRemoteItem(); ++round) {
    QCoreApplication::processEvents();
    QThread::usleep(kWaitRoundUs);
  }
  QCoreApplication::processEvents();
}

void CheckShown(const ClipboardController& controller) {
  if (controller.lastText().size() > zorvanesse::clipboard::kMaxShownHistoryChars) std::abort();
  const QStringList shown = controller.textHistory();
  if (shown.size() > zorvanesse::clipboard::kMaxTextHistoryEntries) std::abort();
  for (const QString& text : shown)
    if (text.size() > zorvanesse::clipboard::kMaxShownHistoryChars) std::abort();
  if (controller.Engine().BufferedBytes() > 3 * kMaxItemBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zorvan::fuzz::QtFuzzApplicationOf<QGuiApplication> application(
      "clipboard_controller_fuzz", QStringLiteral("zorvanesse.*=false\ndefault.warning=false"));
  {
    // No settings store: the sharing switch flips in memory, with no file written. One
    // controller for the process, as in the client: its workers' threads are made once, not
    // for every input (which cost two thirds of the target's time). Each input starts it as
    // new: no session, sharing on, no history; a result its workers still post for an
    // earlier input belongs to an ended session and is dropped.
    static ClipboardController controller(nullptr, nullptr);
    controller.OnSignedOut();
    if (!controller.enabled()) controller.setEnabled(true);
    controller.SetRecordSender([](QByteArray record) {
      if (record.size() < qsizetype(sizeof(ClipboardRecord)) ||
          record.size() > qsizetype(sizeof(ClipboardRecord) + kChunkBytes)) {
        std::abort();
      }
      return true;
    });
    controller.OnSessionConnected();
    std::size_t pos = 0;
    std::uint64_t sequence = 1;
    while (pos < size) {
      const std::uint8_t op = data[pos++];
      switch (op % 7) {
        case 0: {
          const std::uint32_t mask = pos < size ? data[pos++] % 5 : 3;
          Deliver(controller, zorvan::test::MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 0, 0,
                                                                0, mask, {}, 2, sequence++));
          break;
        }
        case 1: {
          const std::uint64_t id = (pos < size ? data[pos++] : 1) * kIdFactor;
          const auto item = zorvan::fuzz::TakeLengthPrefixed(data, size, pos);
          const auto bytes = std::as_bytes(item);
          const std::uint32_t format = (op & 8) ? 2 : 1;
          // At most one chunk's worth: the engine's chunking is its own fuzz target's.
          Deliver(controller, zorvan::test::MakeClipboardRecord(
                                  MESSAGE_TYPE_CLIPBOARD_CHUNK, id, std::uint32_t(bytes.size()), 0,
                                  format, bytes.first(std::min(bytes.size(), kChunkBytes)), 2,
                                  sequence++));
          break;
        }
        case 2: {
          const auto raw = zorvan::fuzz::TakeLengthPrefixed(data, size, pos);
          controller.HandleRecord(
              QByteArray(reinterpret_cast<const char*>(raw.data()), qsizetype(raw.size())));
          break;
        }
        case 3:
          controller.OnSessionConnected();
          break;
        case 4:
          controller.setEnabled(!controller.enabled());
          break;
        case 5:
          TakeUpDecodedItems(controller);
          break;
        default: {
          TakeUpDecodedItems(controller);
          const QStringList shown = controller.textHistory();
          if (!shown.isEmpty() && pos < size) controller.restoreText(shown[data[pos++] % shown.size()]);
          break;
        }
      }
      CheckShown(controller);
    }
    controller.OnSessionDisconnected();
  }
  QCoreApplication::processEvents();
  return 0;
}
