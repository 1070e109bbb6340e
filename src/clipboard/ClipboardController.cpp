#include "clipboard/ClipboardController.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QStringDecoder>
#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "model/ShownText.h"

namespace zorvanesse::clipboard {
namespace {

using zorvan::protocol::clipboard::Format;
using zorvan::protocol::clipboard::IsAcceptablePng;
using zorvan::protocol::clipboard::kMaxImagePixels;
using zorvan::protocol::clipboard::kMaxImageSidePixels;
using zorvan::protocol::clipboard::kMaxItemBytes;

constexpr const char* kPngMimeType = "image/png";

std::uint64_t SteadyNowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The echo guard's digest: SHA-256 of the item followed by its format number (33 bytes).
QByteArray ItemDigest(const QByteArray& bytes, Format format) {
  QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
  digest.append(static_cast<char>(format));
  return digest;
}

bool ExceedsImageLimit(const QSize& size) {
  return size.width() > int(kMaxImageSidePixels) || size.height() > int(kMaxImageSidePixels) ||
         std::uint64_t(size.width()) * std::uint64_t(size.height()) > kMaxImagePixels;
}

std::vector<std::byte> ToBytes(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const std::byte*>(bytes.constData());
  return std::vector<std::byte>(p, p + bytes.size());
}

// The bytes of `item` seen as a QByteArray, without a copy.
QByteArray View(const std::vector<std::byte>& item) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(item.data()), qsizetype(item.size()));
}

// The digest of a text as an item; empty for a text too large to be one.
QByteArray TextDigest(const QByteArray& utf8) {
  return utf8.size() <= qsizetype(kMaxItemBytes) ? ItemDigest(utf8, Format::Text) : QByteArray();
}

// What the overlay shows of a history entry.
QString Shown(const QString& text) { return model::ShownText(text, kMaxShownHistoryChars); }

// A PNG from the host, decoded once its header shows it within the image limits.
QImage DecodeRemotePng(const QByteArray& png) {
  QBuffer source;
  source.setData(png);
  if (!source.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&source, "png");
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || ExceedsImageLimit(size)) return {};
  QImage image = reader.read();
  if (image.size() != size) return {};
  return image;
}

}  // namespace

ClipboardController::ClipboardController(QObject* parent)
    : ClipboardController(std::make_unique<QSettings>(), parent) {}

ClipboardController::ClipboardController(std::unique_ptr<QSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
  engine_.SetEnabled(true);
  tickTimer_.setInterval(kTickIntervalMs);
  debounceTimer_.setInterval(kCaptureDebounceMs);
  debounceTimer_.setSingleShot(true);
  pasteTimer_.setInterval(kPasteTimeoutMs);
  pasteTimer_.setSingleShot(true);
  enabled_ = !settings_ || settings_->value(QLatin1String(kEnabledSettingKey), true).toBool();
  // One worker: images are taken up in the order they were copied.
  imageWorker_.setMaxThreadCount(1);
  imageWorker_.setObjectName(QStringLiteral("Zorvanesse clipboard image"));
  // One worker: the host's items are taken up in the order they arrived.
  remoteWorker_.setMaxThreadCount(1);
  remoteWorker_.setObjectName(QStringLiteral("Zorvanesse clipboard host item"));

  engine_.send = [this](const std::vector<std::byte>& record) {
    if (!recordSender_) return false;
    return recordSender_(
        QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
  };
  engine_.applyLater = [this](std::uint64_t id, Format format, std::vector<std::byte> item) {
    return TakeRemoteItem(id, format, std::move(item));
  };
  engine_.changed = [this] {
    QPointer<ClipboardController> self(this);
    Q_EMIT changed();
    if (self && ready()) debounceTimer_.start();
  };
  engine_.failed = [this](unsigned status) {
    Q_EMIT notification(QStringLiteral("error"),
                        tr("Clipboard transfer failed (%1). Copy again to retry.").arg(status));
  };

  connect(&tickTimer_, &QTimer::timeout, this, &ClipboardController::OnTick);
  connect(&debounceTimer_, &QTimer::timeout, this, [this] { CaptureLocal(false); });
  connect(&pasteTimer_, &QTimer::timeout, this, [this] { EndPaste(false); });
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    connect(clipboard, &QClipboard::dataChanged, this,
            &ClipboardController::OnClipboardDataChanged);
  }
}

ClipboardController::~ClipboardController() {
  // A result posted by the worker must not outlive this object's events.
  imageWorker_.clear();
  imageWorker_.waitForDone();
  remoteWorker_.clear();
  remoteWorker_.waitForDone();
}

void ClipboardController::OnSessionConnected() {
  lastDigest_.clear();
  DropImageCapture();
  DropRemoteItems();
  engine_.Reset();
  engine_.Activate(enabled_);
  engine_.SendHello(false);
  engine_.Tick(SteadyNowMs());
  tickTimer_.start();
  if (pastePending_) EndPaste(false);
}

void ClipboardController::OnSessionDisconnected() {
  tickTimer_.stop();
  DropLocalCopy();
  DropImageCapture();
  DropRemoteItems();
  QPointer<ClipboardController> self(this);
  engine_.Reset();
  if (!self) return;
  lastDigest_.clear();
  // The history stays for the next session of this account; sign-out clears it.
  if (pastePending_) EndPaste(false);
}

void ClipboardController::OnSignedOut() { ClearHistory(); }

void ClipboardController::OnTick() {
  QPointer<ClipboardController> self(this);
  engine_.Tick(SteadyNowMs());
  if (self) CheckPasteProgress();
}

void ClipboardController::OnClipboardDataChanged() {
  if (applyingRemote_ || !ready()) return;
  localCopyWaiting_ = true;
  if (pastePending_) {
    CaptureLocal(false);
  } else {
    debounceTimer_.start();
  }
}

std::uint64_t ClipboardController::CaptureLocal(bool forPaste) {
  DropImageCapture();  // whatever is on the clipboard now supersedes an image being encoded
  const bool localCopy = std::exchange(localCopyWaiting_, false);
  if (!ready()) return 0;
  const std::uint64_t generation = pasteGeneration_;
  QPointer<ClipboardController> self(this);

  QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard ? clipboard->mimeData() : nullptr;
  if (!mime) {
    if (pastePending_) EndPaste(false);
    return 0;
  }

  if (mime->hasImage()) {
    // PNG bytes from another program are decoded on the worker; an image this process put
    // on the clipboard is at hand already.
    QByteArray pngSource;
    QImage image;
    if (mime->hasFormat(QLatin1String(kPngMimeType))) pngSource = mime->data(QLatin1String(kPngMimeType));
    if (pngSource.isEmpty()) image = qvariant_cast<QImage>(mime->imageData());
    if (pngSource.isEmpty() && image.isNull()) {
      if (pastePending_) EndPaste(false);
      return 0;
    }
    if (!image.isNull() && ExceedsImageLimit(image.size())) {
      Warn(tr("Clipboard image exceeds the 16-megapixel limit."));
      return 0;
    }
    // A copy made here is newer than the host's items under way, though it is offered
    // only once encoded.
    if (localCopy) engine_.SupersedeIncoming();
    const std::uint64_t serial = ++nextImageSerial_;
    imageSerial_ = serial;
    imageForPaste_ = forPaste;
    imagePasteGeneration_ = generation;
    imageWorker_.start([this, serial, pngSource, image] {
      ImageResult result = EncodeImage(serial, pngSource, image);
      // The destructor waits for this task, so the object is alive while it posts.
      QMetaObject::invokeMethod(
          this,
          [this, result = std::move(result)]() mutable { FinishImageCapture(std::move(result)); },
          Qt::QueuedConnection);
    });
    return 0;
  }

  if (mime->hasText() && !mime->hasUrls()) {
    const QString text = mime->text();
    const QByteArray bytes = text.toUtf8();
    QByteArray digest = TextDigest(bytes);
    RememberText(text, digest);
    if (!self || pasteGeneration_ != generation) return 0;
    return OfferItem(Format::Text, ToBytes(bytes), std::move(digest), forPaste);
  }

  if (pastePending_) EndPaste(false);
  return 0;
}

ClipboardController::ImageResult ClipboardController::EncodeImage(std::uint64_t serial,
                                                                  QByteArray pngSource,
                                                                  QImage image) {
  ImageResult result;
  result.serial = serial;
  if (!pngSource.isEmpty()) {
    QBuffer source(&pngSource);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source, "png");
    const QSize size = reader.size();
    if (size.isValid() && ExceedsImageLimit(size)) {
      result.outcome = ImageOutcome::TooLarge;
      return result;
    }
    image = reader.read();
  }
  if (image.isNull()) {
    result.outcome = ImageOutcome::Null;
    return result;
  }
  if (ExceedsImageLimit(image.size())) {
    result.outcome = ImageOutcome::TooLarge;
    return result;
  }
  QByteArray png;
  QBuffer encoded(&png);
  if (!encoded.open(QIODevice::WriteOnly) || !image.save(&encoded, "PNG")) {
    result.outcome = ImageOutcome::EncodeFailed;
    return result;
  }
  encoded.close();
  if (png.size() <= qsizetype(kMaxItemBytes)) result.digest = ItemDigest(png, Format::Image);
  result.png = ToBytes(png);
  result.outcome = ImageOutcome::Encoded;
  return result;
}

void ClipboardController::FinishImageCapture(ImageResult result) {
  if (result.serial == 0 || result.serial != imageSerial_) return;  // overtaken
  imageSerial_ = 0;
  QPointer<ClipboardController> self(this);
  const std::uint64_t generation = pasteGeneration_;
  const bool forPaste = imageForPaste_ && pastePending_ && imagePasteGeneration_ == generation;
  if (!ready()) {
    if (forPaste) EndPaste(false);
    return;
  }
  switch (result.outcome) {
    case ImageOutcome::Null:
      if (pastePending_) EndPaste(false);
      return;
    case ImageOutcome::TooLarge:
      Warn(tr("Clipboard image exceeds the 16-megapixel limit."));
      return;
    case ImageOutcome::EncodeFailed:
      Warn(tr("Could not encode clipboard image."));
      return;
    case ImageOutcome::Encoded:
      break;
  }
  const std::uint64_t id =
      OfferItem(Format::Image, std::move(result.png), std::move(result.digest), forPaste);
  if (!self || !forPaste || !pastePending_ || pasteGeneration_ != generation) return;
  pasteTarget_ = id;
  if (id == 0) {
    EndPaste(false);
  } else {
    CheckPasteProgress();
  }
}

std::uint64_t ClipboardController::OfferItem(Format format, std::vector<std::byte> bytes,
                                             QByteArray digest, bool forPaste) {
  if (bytes.size() > kMaxItemBytes) {
    Warn(tr("Clipboard content exceeds the 16 MB limit."));
    return 0;
  }
  if (digest.isEmpty()) {
    digest = ItemDigest(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                qsizetype(bytes.size())),
                        format);
  }
  if (!forPaste) {
    if (digest == lastDigest_) return 0;  // nothing new
    if (pastePending_) {
      QPointer<ClipboardController> self(this);
      EndPaste(false);
      if (!self || pastePending_) return 0;
    }
  }
  lastDigest_ = digest;
  return engine_.Offer(format, std::move(bytes));
}

bool ClipboardController::TakeRemoteItem(std::uint64_t id, Format format,
                                         std::vector<std::byte> item) {
  if (pastePending_) remoteAppliedDuringPaste_ = true;
  if (format == Format::Image && !IsAcceptablePng(item)) return false;
  // A newer item replaces the one waiting and overtakes the one being decoded (the engine
  // has answered both already).
  waitingRemote_ = {++remoteSerial_, id, format, std::move(item)};
  if (decodingSerial_ == 0) StartRemoteDecode();
  return true;
}

void ClipboardController::StartRemoteDecode() {
  if (waitingRemote_.serial == 0) return;
  // Shared, so that the task holds the bytes without a copy whatever Qt does with it, and
  // frees them on the worker.
  auto next = std::make_shared<RemoteItem>(std::exchange(waitingRemote_, {}));
  decodingSerial_ = next->serial;
  remoteWorker_.start([this, next]() mutable {
    RemoteResult result = DecodeRemoteItem(*next);
    next.reset();
    // The destructor waits for this task, so the object is alive while it posts.
    QMetaObject::invokeMethod(
        this, [this, result = std::move(result)]() mutable { FinishRemoteItem(std::move(result)); },
        Qt::QueuedConnection);
  });
}

ClipboardController::RemoteResult ClipboardController::DecodeRemoteItem(const RemoteItem& item) {
  RemoteResult result;
  result.serial = item.serial;
  result.id = item.id;
  result.format = item.format;
  const QByteArray bytes = View(item.bytes);
  if (item.format == Format::Image) {
    result.image = DecodeRemotePng(bytes);
    result.valid = !result.image.isNull();
  } else {
    // Strict: a fresh stateless decoder, so a sequence cut off at the end is an error too.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    result.text = decoder.decode(bytes);
    result.valid = !decoder.hasError() && !result.text.contains(QChar(u'\0'));
    if (!result.valid) result.text.clear();
  }
  if (result.valid) result.digest = ItemDigest(bytes, item.format);
  return result;
}

void ClipboardController::FinishRemoteItem(RemoteResult result) {
  // A decode of an earlier session or sharing state: another may be under way by now, and
  // the engine may hold a transfer of the same id, which is not this one.
  if (result.serial != decodingSerial_) return;
  decodingSerial_ = 0;
  QPointer<ClipboardController> self(this);
  // Unless a newer item from the host overtook it (the engine answered it then).
  if (result.serial == remoteSerial_) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const bool valid = result.valid && clipboard != nullptr;
    if (valid) CaptureLocalCopyFirst();
    if (!self) return;
    // The engine answers the host; true only while this item is still the newest one.
    if (engine_.FinishApply(result.id, valid)) {
      debounceTimer_.stop();
      applyingRemote_ = true;
      if (result.format == Format::Image) {
        clipboard->setImage(result.image);
      } else {
        clipboard->setText(result.text);
        if (self) RememberText(result.text, result.digest);
      }
      if (!self) return;
      lastDigest_ = std::move(result.digest);
      applyingRemote_ = false;
    }
  }
  if (self) StartRemoteDecode();
}

void ClipboardController::DropRemoteItems() {
  waitingRemote_ = {};
  decodingSerial_ = 0;
  ++remoteSerial_;
  remoteWorker_.clear();  // a decode not started yet; one under way is left to finish
}

bool ClipboardController::CaptureLocalCopyFirst() {
  if (!localCopyWaiting_) return false;
  debounceTimer_.stop();
  const std::uint64_t newest = engine_.NewestId();
  CaptureLocal(false);
  return engine_.NewestId() != newest;
}

QString ClipboardController::lastText() const {
  return textHistory_.isEmpty() ? QString() : Shown(textHistory_.front().text);
}

QStringList ClipboardController::textHistory() const {
  QStringList shown;
  shown.reserve(textHistory_.size());
  for (const HistoryEntry& entry : textHistory_) shown.append(Shown(entry.text));
  return shown;
}

QStringList ClipboardController::FullTextHistory() const {
  QStringList whole;
  whole.reserve(textHistory_.size());
  for (const HistoryEntry& entry : textHistory_) whole.append(entry.text);
  return whole;
}

void ClipboardController::RememberText(const QString& text, QByteArray digest) {
  if (text.isEmpty()) return;
  // The same text is the same item; a text without a digest is compared as a text.
  textHistory_.removeIf([&](const HistoryEntry& entry) {
    return digest.isEmpty() || entry.digest.isEmpty() ? entry.text == text : entry.digest == digest;
  });
  textHistory_.prepend({text, std::move(digest)});
  while (textHistory_.size() > kMaxTextHistoryEntries) textHistory_.removeLast();
  Q_EMIT changed();
}

void ClipboardController::ClearHistory() {
  if (textHistory_.isEmpty()) return;
  textHistory_.clear();
  Q_EMIT changed();
}

void ClipboardController::restoreText(const QString& text) {
  if (text.isEmpty()) return;
  // The overlay hands back what it shows: an entry cut for showing restores the whole text
  // (an entry that is exactly the text comes first).
  const auto found = [&](auto matches) {
    return std::find_if(textHistory_.cbegin(), textHistory_.cend(), matches);
  };
  auto entry = found([&](const HistoryEntry& e) { return e.text == text; });
  if (entry == textHistory_.cend() &&
      (text.size() == kMaxShownHistoryChars - 1 || text.size() == kMaxShownHistoryChars)) {
    entry = found([&](const HistoryEntry& e) {
      return e.text.size() > text.size() && Shown(e.text) == text;
    });
  }
  const QString whole = entry != textHistory_.cend() ? entry->text : text;
  QByteArray digest = entry != textHistory_.cend() ? entry->digest : TextDigest(text.toUtf8());
  QPointer<ClipboardController> self(this);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(whole);
  if (self) RememberText(whole, std::move(digest));
}

void ClipboardController::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  DropImageCapture();
  DropRemoteItems();
  QPointer<ClipboardController> self(this);
  engine_.SetEnabled(enabled);
  if (!self) return;
  DropLocalCopy();
  lastDigest_.clear();
  if (settings_) {
    settings_->setValue(QLatin1String(kEnabledSettingKey), enabled);
    settings_->sync();  // stored now, as the user flips it
  }
  Q_EMIT changed();
  if (!self) return;
  Q_EMIT notification(QStringLiteral("success"), enabled ? tr("Clipboard sharing enabled.")
                                                         : tr("Clipboard sharing disabled."));
  if (self && pastePending_) EndPaste(false);
}

void ClipboardController::HandleRecord(const QByteArray& record) {
  QPointer<ClipboardController> self(this);
  const bool valid = engine_.HandleRecord(
      std::as_bytes(std::span<const char>(record.constData(), std::size_t(record.size()))));
  if (!self) return;
  if (valid) {
    CheckPasteProgress();
    return;
  }
  const std::uint64_t generation = pasteGeneration_;
  Q_EMIT notification(QStringLiteral("error"), tr("Invalid clipboard data received."));
  if (self && pasteGeneration_ == generation) EndPaste(false);
}

void ClipboardController::Warn(const QString& text) {
  QPointer<ClipboardController> self(this);
  const std::uint64_t generation = pasteGeneration_;
  Q_EMIT notification(QStringLiteral("warning"), text);
  if (self && pasteGeneration_ == generation && pastePending_) EndPaste(false);
}

void ClipboardController::SynchronizeForPaste() {
  if (pastePending_) return;
  if (!enabled_) {
    Q_EMIT pasteFinished(true);
    return;
  }
  ++pasteGeneration_;
  const std::uint64_t generation = pasteGeneration_;
  debounceTimer_.stop();
  pastePending_ = true;
  remoteAppliedDuringPaste_ = false;
  pasteTarget_ = 0;
  QPointer<ClipboardController> self(this);
  const std::uint64_t id = CaptureLocal(true);
  if (!self || !pastePending_ || pasteGeneration_ != generation) return;
  if (id == 0 && imageSerial_ != 0 && imageForPaste_) {
    pasteTimer_.start();  // the image is being encoded; its result sets the target
    return;
  }
  pasteTarget_ = id;
  if (id == 0) {
    EndPaste(false);
    return;
  }
  pasteTimer_.start();
  CheckPasteProgress();
}

void ClipboardController::CheckPasteProgress() {
  if (!pastePending_ || pasteTarget_ == 0) return;
  if (!remoteAppliedDuringPaste_ && ready()) {
    if (engine_.LastCompletedId() == pasteTarget_) {
      EndPaste(true);
      return;
    }
    const bool inFlight = engine_.Sending() && engine_.OutgoingId() == pasteTarget_;
    const bool waiting = engine_.Pending().active && engine_.Pending().id == pasteTarget_;
    if (inFlight || waiting) return;
  }
  EndPaste(false);
}

void ClipboardController::EndPaste(bool applied) {
  if (!pastePending_) return;
  pastePending_ = false;
  pasteTarget_ = 0;
  pasteTimer_.stop();
  ++pasteGeneration_;
  Q_EMIT pasteFinished(applied);
}

void ClipboardController::CancelPaste() {
  DropLocalCopy();
  if (pastePending_) EndPaste(false);
}

}  // namespace zorvanesse::clipboard
