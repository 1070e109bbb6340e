#pragma once
// Keeps the local clipboard and the host's clipboard in step during a session. A new local
// text or image becomes one clipboard item (strict UTF-8 text, or the image as PNG) that the
// embedded transfer engine moves in chunks over the clipboard channel; items from the host
// are put on the local clipboard when they are valid. An echo guard (the digest of the last
// item sent or applied) keeps an item from going back to the side it came from. Keeps the
// texts copied during the session for the overlay and serves the paste synchronisation
// (the clipboard is sent before a paste is typed on the host).
//
// Images are decoded, checked, encoded as PNG and hashed on a private worker thread, so that
// a 16-megapixel copy does not stall the window; the result is taken up on the GUI thread in
// the same order of steps as a text, and a result that a newer capture, the session's end or
// a change of the sharing switch has overtaken is dropped. Every item from the host, text or
// image, is checked on a second worker (a text decoded as strict UTF-8 and searched for NUL,
// an image decoded, its header first: one above the limits is not decoded) and hashed there,
// one at a time in the order the items arrived, with at most the newest one waiting; the GUI
// thread only hands the finished text or image to the system clipboard, and the host hears
// whether it was applied once it was. A result that a newer item from the host, the
// session's end or the sharing switch overtook is not waited for; it is dropped.
//
// The item copied last on either side wins. A local copy made while the host's item was
// under way or being decoded is newer than that item even while the copy still waits for
// its capture: it is captured before the host's item would be applied, and the host's item
// is answered as superseded.
//
// The history keeps whole texts (a restored entry and a paste use all of it); the overlay
// sees each entry cut to kMaxShownHistoryChars, since laying out megabytes of text stalls it.
// Entries are told apart by their items' digests, so that no text of megabytes is compared
// on the GUI thread.
//
// Thread contract: GUI thread only (the engine has no locks and is used only from here).
// Signals are emitted synchronously; `pasteFinished` runs the input controller's handler
// before the emitting call returns, so every step after an emission re-checks that this
// object still exists and that the paste generation is unchanged. The destructor waits for
// the task each worker has under way (an image being encoded, an item from the host being
// decoded).
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "clipboard/TransferEngine.h"

class QMimeData;
class QSettings;

namespace zorvanesse::clipboard {

inline constexpr int kTickIntervalMs = 250;
inline constexpr int kCaptureDebounceMs = 30;
inline constexpr int kPasteTimeoutMs = 5000;
inline constexpr int kMaxTextHistoryEntries = 10;
// UTF-16 code units of a history entry shown by `lastText` and `textHistory`.
inline constexpr qsizetype kMaxShownHistoryChars = 1024;
inline constexpr const char* kEnabledSettingKey = "clipboard/enabled";

class ClipboardController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString lastText READ lastText NOTIFY changed)
  Q_PROPERTY(QStringList textHistory READ textHistory NOTIFY changed)

 public:
  // Sends one clipboard record on the session's clipboard channel; false = not sent.
  using RecordSender = std::function<bool(QByteArray record)>;

  // The sharing switch is kept under kEnabledSettingKey in the program's settings store.
  explicit ClipboardController(QObject* parent = nullptr);
  // ... or in `settings`; null keeps it in memory only, starting on (the fuzz target, where
  // every flip would otherwise rewrite a settings file shared by all its copies).
  ClipboardController(std::unique_ptr<QSettings> settings, QObject* parent);
  ~ClipboardController() override;
  ClipboardController(const ClipboardController&) = delete;
  ClipboardController& operator=(const ClipboardController&) = delete;

  void SetRecordSender(RecordSender sender) { recordSender_ = std::move(sender); }

  // One record of type 0x600 to 0x603 received on the clipboard channel.
  void HandleRecord(const QByteArray& record);
  void OnSessionConnected();
  // The session ended: transfers dropped and the texts copied during it forgotten.
  void OnSessionDisconnected();
  // The user signed out: the texts copied are forgotten.
  void OnSignedOut();
  // Sends the current clipboard as a new transfer and reports through `pasteFinished`
  // whether the host has it; the body of the input controller's paste trigger.
  void SynchronizeForPaste();
  void CancelPaste();

  Q_INVOKABLE void restoreText(const QString& text);

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool ready() const { return engine_.Ready(); }
  QString lastText() const;
  QStringList textHistory() const;
  // The whole texts of the history, newest first.
  QStringList FullTextHistory() const;

  const zorvan::protocol::clipboard::TransferEngine& Engine() const { return engine_; }
  bool PastePending() const { return pastePending_; }
  // A local change is waiting for its capture (the 30 ms debounce), an image for its
  // encoding, or the worker is still busy with an image overtaken meanwhile; tests wait for
  // this to clear (a result the worker has posted is taken up by the next event processing).
  // An image captured from the clipboard is being encoded for sending.
  bool EncodingImage() const { return imageSerial_ != 0; }
  bool CaptureScheduled() const {
    return debounceTimer_.isActive() || imageSerial_ != 0 || imageWorker_.activeThreadCount() > 0;
  }
  // An item from the host is being checked and decoded, or waits for it.
  bool DecodingRemoteItem() const { return decodingSerial_ != 0 || waitingRemote_.serial != 0; }

 Q_SIGNALS:
  void changed();
  void notification(const QString& severity, const QString& message);
  void pasteFinished(bool applied);

 private:
  enum class ImageOutcome { Encoded, Null, TooLarge, EncodeFailed };
  struct ImageResult {
    std::uint64_t serial = 0;
    ImageOutcome outcome = ImageOutcome::Null;
    std::vector<std::byte> png;  // made on the worker, so the GUI thread copies nothing
    QByteArray digest;
  };

  void OnTick();
  void OnClipboardDataChanged();
  // Returns the transfer id offered, 0 when nothing was offered now; an image continues on
  // the worker (imageSerial_ then names it) and is offered by FinishImageCapture.
  std::uint64_t CaptureLocal(bool forPaste);
  void FinishImageCapture(ImageResult result);
  // Steps after the item bytes are known: size limit, echo guard, paste bookkeeping, offer.
  std::uint64_t OfferItem(zorvan::protocol::clipboard::Format format, std::vector<std::byte> bytes,
                          QByteArray digest, bool forPaste);
  // An item from the host on its way to the clipboard, numbered by `serial` as taken.
  struct RemoteItem {
    std::uint64_t serial = 0;
    std::uint64_t id = 0;
    zorvan::protocol::clipboard::Format format = zorvan::protocol::clipboard::Format::Text;
    std::vector<std::byte> bytes;
  };
  // What the worker made of it: the text or image to put on the clipboard and the digest,
  // when it is valid.
  struct RemoteResult {
    std::uint64_t serial = 0;
    std::uint64_t id = 0;
    zorvan::protocol::clipboard::Format format = zorvan::protocol::clipboard::Format::Text;
    bool valid = false;
    QString text;
    QImage image;
    QByteArray digest;
  };

  // A complete item from the host, held by the engine until FinishRemoteItem answers it.
  bool TakeRemoteItem(std::uint64_t id, zorvan::protocol::clipboard::Format format,
                      std::vector<std::byte> item);
  void StartRemoteDecode();
  static RemoteResult DecodeRemoteItem(const RemoteItem& item);
  void FinishRemoteItem(RemoteResult result);
  // Session start or end, or the sharing switch: the host's items waiting or being decoded
  // are forgotten; a result still to come is dropped.
  void DropRemoteItems();
  // Before an item from the host is put on the clipboard: a local copy still waiting for
  // its capture was made while the item was under way, so it is captured now. True when
  // that offered a newer item or began encoding one, which supersedes the host's item.
  bool CaptureLocalCopyFirst();
  void DropLocalCopy() {
    debounceTimer_.stop();
    localCopyWaiting_ = false;
  }
  // `digest` is the text's item digest; empty for a text too large to be an item, which is
  // then told apart by its text.
  void RememberText(const QString& text, QByteArray digest);
  void ClearHistory();
  void Warn(const QString& text);
  void CheckPasteProgress();
  void EndPaste(bool applied);
  void DropImageCapture() { imageSerial_ = 0; }
  static ImageResult EncodeImage(std::uint64_t serial, QByteArray pngSource, QImage image);

  RecordSender recordSender_;
  std::unique_ptr<QSettings> settings_;
  zorvan::protocol::clipboard::TransferEngine engine_;
  QTimer tickTimer_;
  QTimer debounceTimer_;
  QTimer pasteTimer_;
  std::uint64_t pasteTarget_ = 0;
  std::uint64_t pasteGeneration_ = 0;
  bool pastePending_ = false;
  bool remoteAppliedDuringPaste_ = false;
  bool enabled_ = true;
  bool applyingRemote_ = false;
  // The user changed the local clipboard and its capture is still to come. The capture that
  // follows the engine's readiness is not a copy: the host's item completing meanwhile is
  // the newer one.
  bool localCopyWaiting_ = false;
  QByteArray lastDigest_;
  struct HistoryEntry {
    QString text;
    QByteArray digest;
  };
  QList<HistoryEntry> textHistory_;
  // The image capture whose result is awaited (0 = none), whether it serves the paste of
  // `imagePasteGeneration_`, and the source of serials.
  std::uint64_t imageSerial_ = 0;
  bool imageForPaste_ = false;
  std::uint64_t imagePasteGeneration_ = 0;
  std::uint64_t nextImageSerial_ = 0;
  QThreadPool imageWorker_;
  // Items from the host: the serial of the one being decoded (0 = none), the newest one
  // waiting for it, and the serial of the newest one taken, raised by DropRemoteItems too:
  // a result of any other serial has been overtaken.
  std::uint64_t decodingSerial_ = 0;
  RemoteItem waitingRemote_;
  std::uint64_t remoteSerial_ = 0;
  QThreadPool remoteWorker_;
};

}  // namespace zorvanesse::clipboard
