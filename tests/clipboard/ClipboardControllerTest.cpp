// The clipboard controller on the real X clipboard of the test display, cross-checked with
// xclip (another X client), against a host-side transfer engine that exchanges records with
// the controller through the event loop, as the session's clipboard channel would.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "clipboard/ClipboardController.h"
#include "clipboard/TransferEngine.h"
#include "support/ClipboardLink.h"
#include "support/GuiTurnWatch.h"
#include "support/HostileMedia.h"
#include "support/QtWait.h"
#include "support/TimeBound.h"

namespace {

using zorvan::protocol::clipboard::Format;
using zorvan::protocol::clipboard::TransferEngine;
using zorvanesse::clipboard::ClipboardController;
namespace status = zorvan::protocol::clipboard::status;

constexpr int kWaitMs = 60000;
// The GUI thread's longest turn while the host's largest texts are taken up, optimised build.
constexpr qint64 kLargestTextTurnBoundMs = 50;

using zorvan::test::ProcessEventsUntil;

QByteArray ToQBytes(const std::vector<std::byte>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}
std::vector<std::byte> ToBytes(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const std::byte*>(bytes.constData());
  return std::vector<std::byte>(p, p + bytes.size());
}

QByteArray Png(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// The largest text a host may send: valid UTF-8 of one to four bytes a character, exactly
// kMaxItemBytes long, its last line numbered by `seed`.
QByteArray LargestText(int seed) {
  const QByteArray line = QStringLiteral("Gr\u00fc\u00dfe, \u4e16\u754c \U0001F642 line\n").toUtf8();
  const QByteArray tail = QByteArray("last ") + QByteArray::number(seed);
  const qsizetype size = qsizetype(zorvan::protocol::clipboard::kMaxItemBytes);
  QByteArray text;
  text.reserve(size);
  while (text.size() + line.size() + tail.size() <= size) text += line;
  text += tail;
  text += QByteArray(size - text.size(), '.');
  return text;
}

QImage Pattern(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y, qRgb((x * 7 + seed) & 255, (y * 13 + seed) & 255, (x ^ y) & 255));
    }
  }
  return image;
}

class ClipboardControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("ZorvanesseTest"));
    QCoreApplication::setApplicationName(QStringLiteral("clipboard_controller_test"));
    QSettings().remove(QLatin1String(zorvanesse::clipboard::kEnabledSettingKey));
  }

  void SetUp() override {
    xclip_ = QStandardPaths::findExecutable(QStringLiteral("xclip"));
    ASSERT_FALSE(xclip_.isEmpty()) << "xclip is not installed (scripts/packages-check.txt lists it)";
    ASSERT_NE(QGuiApplication::clipboard(), nullptr);
    QGuiApplication::clipboard()->clear();

    controller_ = std::make_unique<ClipboardController>();
    controller_->SetRecordSender([this](QByteArray record) {
      sent_.push_back(zorvan::test::ReadClipboardRecord(ToBytes(record)));
      QMetaObject::invokeMethod(
          &context_, [this, record] { hostValid_.push_back(host_.HandleRecord(ToBytes(record))); },
          Qt::QueuedConnection);
      return true;
    });
    QObject::connect(controller_.get(), &ClipboardController::notification, &context_,
                     [this](const QString& severity, const QString& message) {
                       notifications_.push_back(severity + QLatin1Char(':') + message);
                     });
    host_.SetOddIds(true);
    host_.send = [this](const std::vector<std::byte>& record) {
      const QByteArray bytes = ToQBytes(record);
      QMetaObject::invokeMethod(
          &context_,
          [this, bytes] {
            if (!controller_) return;
            clipboardChanged_ = false;
            controller_->HandleRecord(bytes);
            if (clipboardChanged_) ++changesInsideRecords_;
          },
          Qt::QueuedConnection);
      return true;
    };
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_,
                     [this] { clipboardChanged_ = true; });
    host_.apply = [this](Format format, const std::vector<std::byte>& item) {
      received_.emplace_back(format, ToQBytes(item));
      return true;
    };
    host_.failed = [this](unsigned s) { hostFailures_.push_back(s); };

    controller_->OnSessionConnected();
    host_.Reset();
    host_.Activate(true);
    host_.SendHello(false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->ready() && host_.Ready(); }, kWaitMs));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->CaptureScheduled(); }, kWaitMs));
  }

  void TearDown() override {
    StopOwner();
    controller_.reset();
    QCoreApplication::processEvents();
    for (bool valid : hostValid_) EXPECT_TRUE(valid);
  }

  // xclip takes the clipboard with these bytes (as `type`) and serves it until replaced.
  // With waitForCapture false it returns once the controller has seen the change.
  void Copy(const QByteArray& bytes, const QString& type = {}, bool waitForCapture = true) {
    StopOwner();
    QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::dataChanged);
    owner_ = std::make_unique<QProcess>();
    QStringList args = {QStringLiteral("-quiet"), QStringLiteral("-i"), QStringLiteral("-selection"),
                        QStringLiteral("clipboard")};
    if (!type.isEmpty()) args << QStringLiteral("-t") << type;
    owner_->start(xclip_, args);
    ASSERT_TRUE(owner_->waitForStarted(kWaitMs));
    owner_->write(bytes);
    owner_->closeWriteChannel();
    // The controller saw the change and has captured (or refused) it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return changes.count() > 0; }, kWaitMs)) << "no change seen";
    if (!waitForCapture) return;
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->CaptureScheduled(); }, kWaitMs));
    QCoreApplication::processEvents();
  }

  void StopOwner() {
    if (!owner_) return;
    if (owner_->state() != QProcess::NotRunning) {
      owner_->kill();  // our own child, by its process id
      owner_->waitForFinished(kWaitMs);
    }
    owner_.reset();
  }

  // What another X client reads from the clipboard now (this process may be the owner and
  // must serve the request, so the event loop runs meanwhile).
  QByteArray Paste(const QString& type = {}) {
    QProcess reader;
    QStringList args = {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")};
    if (!type.isEmpty()) args << QStringLiteral("-t") << type;
    reader.start(xclip_, args);
    EXPECT_TRUE(reader.waitForStarted(kWaitMs));
    QByteArray out;
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
          out += reader.readAllStandardOutput();
          return reader.state() == QProcess::NotRunning;
        },
        kWaitMs));
    out += reader.readAllStandardOutput();
    return out;
  }

  bool WaitReceived(std::size_t count) {
    return ProcessEventsUntil([&] { return received_.size() >= count; }, kWaitMs);
  }
  bool WaitNotification(const QString& entry) {
    return ProcessEventsUntil([&] { return notifications_.contains(entry); }, kWaitMs);
  }
  // Lets queued records settle: the host engine is idle and nothing is in flight.
  void Settle() {
    QCoreApplication::processEvents();  // results the worker posted, records queued
    EXPECT_TRUE(ProcessEventsUntil(
        [&] { return !host_.Sending() && !controller_->Engine().Sending(); }, kWaitMs));
    QCoreApplication::processEvents();
  }

  // A record of the host's made by hand, handed to the controller at once.
  void Deliver(const std::vector<std::byte>& record) {
    controller_->HandleRecord(ToQBytes(record));
  }

  // The status of the controller's last acknowledgement of the host's transfer `id`.
  std::optional<unsigned> LastAck(std::uint64_t id) const {
    std::optional<unsigned> last;
    for (const auto& record : sent_)
      if (record.header.type == zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_ACK &&
          record.transferId == id)
        last = record.formatOrStatus;
    return last;
  }

  // Takes up what the host items' worker posts without running the event loop, so that no timer
  // (a capture's debounce) fires meanwhile.
  void TakeUpDecodedItems() {
    for (int i = 0; i < kWaitMs && controller_->DecodingRemoteItem(); ++i) {
      QThread::msleep(1);
      QCoreApplication::sendPostedEvents(controller_.get(), QEvent::MetaCall);
    }
    ASSERT_FALSE(controller_->DecodingRemoteItem());
  }

  QString xclip_;
  QObject context_;
  TransferEngine host_;
  std::unique_ptr<ClipboardController> controller_;
  std::unique_ptr<QProcess> owner_;
  std::vector<std::pair<Format, QByteArray>> received_;
  std::vector<unsigned> hostFailures_;
  std::vector<bool> hostValid_;
  std::vector<zorvan::test::ClipboardRecordView> sent_;  // by the controller, in order
  QStringList notifications_;
  // The local clipboard changed while the controller handled one of the host's records.
  bool clipboardChanged_ = false;
  int changesInsideRecords_ = 0;
};

TEST_F(ClipboardControllerTest, TextCopiedTwiceIsSentOnceAndAgainAfterAnotherCopy) {
  Copy("alpha");
  ASSERT_TRUE(WaitReceived(1));
  Copy("alpha");
  Copy("beta");
  ASSERT_TRUE(WaitReceived(2));
  Copy("alpha");
  ASSERT_TRUE(WaitReceived(3));
  Settle();
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0].second, "alpha");
  EXPECT_EQ(received_[1].second, "beta");
  EXPECT_EQ(received_[2].second, "alpha");
  for (const auto& item : received_) EXPECT_EQ(item.first, Format::Text);
  EXPECT_EQ(controller_->textHistory(), (QStringList{"alpha", "beta"}));
  EXPECT_EQ(controller_->lastText(), "alpha");
}

TEST_F(ClipboardControllerTest, HostTextReachesTheLocalClipboardAndIsNotSentBack) {
  const QByteArray text = QStringLiteral("from the host \u00fc\u20ac").toUtf8();
  const std::uint64_t id = host_.Offer(Format::Text, ToBytes(text));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.LastCompletedId() == id; }, kWaitMs));
  EXPECT_EQ(Paste(), text);
  EXPECT_EQ(controller_->lastText(), QString::fromUtf8(text));
  Copy("after");
  ASSERT_TRUE(WaitReceived(1));
  Settle();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].second, "after");
  // The host's text again, hashed on the worker, is the history's entry of the same text.
  const std::uint64_t again = host_.Offer(Format::Text, ToBytes(text));
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.LastCompletedId() == again; }, kWaitMs));
  EXPECT_EQ(controller_->FullTextHistory(), (QStringList{QString::fromUtf8(text), "after"}));
  EXPECT_TRUE(hostFailures_.empty());
}

TEST_F(ClipboardControllerTest, InvalidHostTextIsRefusedAndTheLocalClipboardKept) {
  Copy("local");
  ASSERT_TRUE(WaitReceived(1));
  const QByteArray invalid[] = {QByteArray("a\0b", 3), QByteArray("\xff\xfe"),
                                QByteArray("abc\xe2\x82"), QByteArray("\xed\xa0\x80")};
  for (const QByteArray& bytes : invalid) {
    const std::size_t before = hostFailures_.size();
    ASSERT_NE(host_.Offer(Format::Text, ToBytes(bytes)), 0u);
    ASSERT_TRUE(ProcessEventsUntil([&] { return hostFailures_.size() > before; }, kWaitMs));
    EXPECT_EQ(hostFailures_.back(), status::kInvalidData) << bytes.toHex().constData();
  }
  EXPECT_EQ(Paste(), "local");
  EXPECT_EQ(controller_->textHistory(), QStringList{"local"});
}

TEST_F(ClipboardControllerTest, PngTravelsBothWaysWithItsPixels) {
  const QImage local = Pattern(97, 61, 3);
  Copy(Png(local), QStringLiteral("image/png"));
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(received_[0].first, Format::Image);
  QImage sent;
  ASSERT_TRUE(sent.loadFromData(received_[0].second, "PNG"));
  EXPECT_EQ(sent.convertToFormat(QImage::Format_RGB32), local);

  const QImage remote = Pattern(53, 80, 101);
  const std::uint64_t id = host_.Offer(Format::Image, ToBytes(Png(remote)));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.LastCompletedId() == id; }, kWaitMs));
  QImage pasted;
  ASSERT_TRUE(pasted.loadFromData(Paste(QStringLiteral("image/png")), "PNG"));
  EXPECT_EQ(pasted.convertToFormat(QImage::Format_RGB32), remote);
  Settle();
  EXPECT_EQ(received_.size(), 1u);  // the applied image did not come back
}

// A host's image that decodes to many pixels from a few kilobytes is decoded away from the
// GUI thread: the record that completes it returns at once, and the host hears the outcome
// once it is on the clipboard. A body that does not decode is refused with 13.
TEST_F(ClipboardControllerTest, HostImagesAreDecodedAwayFromTheGuiThread) {
  Copy("local");
  ASSERT_TRUE(WaitReceived(1));
  QByteArray broken = Png(Pattern(64, 64, 5));
  broken.replace(60, 200, QByteArray(200, 'z'));
  ASSERT_NE(host_.Offer(Format::Image, ToBytes(broken)), 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !hostFailures_.empty(); }, kWaitMs));
  EXPECT_EQ(hostFailures_, std::vector<unsigned>{status::kInvalidData});
  EXPECT_EQ(Paste(), "local");

  const std::vector<std::uint8_t> png = zorvan::testing::hostile::PlainPng(2048, 2048);
  ASSERT_LT(png.size(), 64u * 1024);
  const auto* pngBytes = reinterpret_cast<const std::byte*>(png.data());
  const std::uint64_t id =
      host_.Offer(Format::Image, std::vector<std::byte>(pngBytes, pngBytes + png.size()));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.LastCompletedId() == id; }, kWaitMs));
  EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(2048, 2048));
  EXPECT_EQ(changesInsideRecords_, 0) << "an image was decoded while a record was handled";
  EXPECT_EQ(hostFailures_.size(), 1u);
  Settle();
  EXPECT_EQ(received_.size(), 1u);  // the applied image did not come back
}

// Megabytes of text from the host: the overlay's history shows a bounded prefix, while the
// clipboard (what a paste types) and a restored history entry hold the whole text.
TEST_F(ClipboardControllerTest, LongHostTextIsShownCutAndPastedWhole) {
  QByteArray text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += QByteArray::number(i) + ' ';
  const std::uint64_t id = host_.Offer(Format::Text, ToBytes(text));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.LastCompletedId() == id; }, kWaitMs));
  const QString whole = QString::fromUtf8(text);
  ASSERT_EQ(controller_->FullTextHistory().value(0), whole);
  EXPECT_EQ(controller_->lastText(), whole.left(zorvanesse::clipboard::kMaxShownHistoryChars));
  ASSERT_EQ(controller_->textHistory().size(), 1);
  EXPECT_EQ(controller_->textHistory()[0], controller_->lastText());
  EXPECT_EQ(Paste(), text);

  Copy("other");
  ASSERT_TRUE(WaitReceived(1));
  controller_->restoreText(controller_->textHistory().value(1));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), whole);
  EXPECT_EQ(controller_->FullTextHistory().value(0), whole);
}

// The host's largest texts, one after another with no local copy waiting, until the history
// is full of texts of one length that differ only at their end: the record that completes
// each returns before the text is decoded, and the strict decode, the NUL check and the
// digest run on another thread, so that the GUI thread does the lesser part of the
// process's work until each text is on the clipboard and answered. Its longest turn, the
// history's update among it, is printed (and bounded in the optimised build).
TEST_F(ClipboardControllerTest, TheHostsLargestTextsAreTakenUpAwayFromTheGuiThread) {
  using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_CHUNK;
  using zorvan::protocol::clipboard::kChunkBytes;
  using zorvan::test::MakeClipboardRecord;
  qint64 worstMs = 0, worstGapMs = 0, guiMs = 0, processMs = 0;
  QByteArray text;
  for (int seed = 1; seed <= zorvanesse::clipboard::kMaxTextHistoryEntries; ++seed) {
    SCOPED_TRACE(seed);
    text = LargestText(seed);
    const auto bytes = std::as_bytes(std::span(text.constData(), std::size_t(text.size())));
    const std::uint64_t id = 0x401 + 2 * std::uint64_t(seed);
    const auto chunk = [&](std::size_t offset) {
      return MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, id, std::uint32_t(bytes.size()),
                                 std::uint32_t(offset), 1,
                                 bytes.subspan(offset, std::min(kChunkBytes, bytes.size() - offset)));
    };
    std::size_t offset = 0;
    for (; offset + kChunkBytes < bytes.size(); offset += kChunkBytes) Deliver(chunk(offset));
    const std::vector<std::byte> last = chunk(offset);

    zorvan::test::GuiTurnWatch watch;
    const qint64 guiBefore = zorvan::test::ThreadCpuNs(), processBefore = zorvan::test::ProcessCpuNs();
    clipboardChanged_ = false;
    Deliver(last);
    EXPECT_FALSE(clipboardChanged_) << "the text was applied while its last record was handled";
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->DecodingRemoteItem(); }, kWaitMs));
    watch.Turn();
    guiMs += (zorvan::test::ThreadCpuNs() - guiBefore) / 1000000;
    processMs += (zorvan::test::ProcessCpuNs() - processBefore) / 1000000;
    if (watch.WorstCpuMs() > worstMs) {
      worstMs = watch.WorstCpuMs();
      worstGapMs = watch.WorstCpuWallMs();
    }
    EXPECT_EQ(LastAck(id), status::kSuccess);
  }
  std::printf("[clipboard] %d host texts of %lld bytes: GUI thread worst turn %lld ms processor "
              "time in a %lld ms gap; %lld ms of the process's %lld ms on the GUI thread\n",
              zorvanesse::clipboard::kMaxTextHistoryEntries, static_cast<long long>(text.size()),
              worstMs, worstGapMs, guiMs, processMs);
  EXPECT_LT(guiMs * 2, processMs) << "the GUI thread did most of the work";
  EXPECT_TRUE(zorvan::test::WithinTimeBound(worstMs, kLargestTextTurnBoundMs));
  const QStringList history = controller_->FullTextHistory();
  EXPECT_EQ(history.size(), zorvanesse::clipboard::kMaxTextHistoryEntries);
  const QString whole = QString::fromUtf8(text);
  EXPECT_EQ(history.value(0), whole);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), whole);
}

TEST_F(ClipboardControllerTest, ImageStillEncodingWhenTextIsCopiedIsNeverSentAfterTheText) {
  // Noise encodes slowly: the text is captured while the image is still on the worker.
  QImage image(2048, 2048, QImage::Format_RGB32);
  quint32 state = 12345;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      state = state * 1664525u + 1013904223u;
      line[x] = qRgb(x & 255, y & 255, (state >> 24) & 15);
    }
  }
  Copy(Png(image), QStringLiteral("image/png"), false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->EncodingImage(); }, kWaitMs));
  Copy("newer");
  ASSERT_TRUE(ProcessEventsUntil([&] { return !received_.empty() && received_.back().second == "newer"; },
                        kWaitMs));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->CaptureScheduled(); }, kWaitMs));
  Settle();
  // Either the image made it before the text, or it was dropped; never after the text.
  ASSERT_FALSE(received_.empty());
  EXPECT_EQ(received_.back().second, "newer");
  EXPECT_LE(received_.size(), 2u);
  EXPECT_EQ(controller_->Engine().NewestId(), host_.NewestId());
}

// The item copied last wins: a copy made here while the host's item is under way (its last
// chunk, or the decode of its image, still to come) is newer than that item even while the
// copy waits for its capture. The host's item is answered as superseded and the copy
// reaches the host.
TEST_F(ClipboardControllerTest, ACopyMadeWhileAHostItemIsUnderWayWinsOverIt) {
  using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_CHUNK;
  using zorvan::test::MakeClipboardRecord;
  const std::vector<std::byte> text(40000, std::byte{'h'});
  const QByteArray png = Png(Pattern(64, 48, 7));
  const QImage localImage = Pattern(30, 20, 50);
  struct Case {
    const char* name;
    bool hostImage;   // else a text of two chunks
    bool localImage;  // else a text
    std::uint64_t id;
  };
  for (const Case c : {Case{"host text, local text", false, false, 0x101},
                       Case{"host image, local text", true, false, 0x201},
                       Case{"host text, local image", false, true, 0x301}}) {
    SCOPED_TRACE(c.name);
    const std::size_t sentBefore = received_.size();
    const auto first =
        c.hostImage ? ToBytes(png) : std::vector<std::byte>(text.begin(), text.begin() + 32768);
    const std::uint32_t total =
        c.hostImage ? std::uint32_t(png.size()) : std::uint32_t(text.size());
    Deliver(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, c.id, total, 0, c.hostImage ? 2 : 1,
                                first));
    if (c.hostImage) ASSERT_TRUE(controller_->DecodingRemoteItem());

    const QString copy = QStringLiteral("copied during %1").arg(c.name);
    if (c.localImage) {
      QGuiApplication::clipboard()->setImage(localImage);
    } else {
      QGuiApplication::clipboard()->setText(copy);
    }
    ASSERT_TRUE(controller_->CaptureScheduled()) << "the copy was taken up at once";
    if (!c.hostImage) {
      Deliver(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, c.id, total, 32768, 1,
                                  std::span(text).subspan(32768)));
    }
    ASSERT_NO_FATAL_FAILURE(TakeUpDecodedItems());
    EXPECT_EQ(LastAck(c.id), status::kCancelled);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->CaptureScheduled(); }, kWaitMs));
    Settle();
    if (received_.size() != sentBefore + 1) {
      ADD_FAILURE() << "the copy did not reach the host";
      continue;
    }
    if (c.localImage) {
      EXPECT_TRUE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32) ==
                  localImage);
      QImage sent;
      EXPECT_TRUE(sent.loadFromData(received_.back().second, "PNG") &&
                  sent.convertToFormat(QImage::Format_RGB32) == localImage);
    } else {
      EXPECT_EQ(QGuiApplication::clipboard()->text(), copy);
      EXPECT_EQ(received_.back().second, copy.toUtf8());
    }
  }
  EXPECT_EQ(received_.size(), 3u);
  EXPECT_TRUE(hostFailures_.empty());
}

// An item from the host, text or image, still being decoded when its session ends (or
// sharing is switched off and on) never reaches the clipboard or the history, nor answers
// a later transfer of the same id.
TEST_F(ClipboardControllerTest, AnItemDecodedForAnEarlierSessionIsDropped) {
  using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_CHUNK;
  using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_HELLO;
  using zorvan::test::MakeClipboardRecord;
  const QImage laterImage = Pattern(40, 30, 200);
  const QByteArray earlierPng = Png(Pattern(40, 30, 1)), laterPng = Png(laterImage);
  constexpr std::uint64_t kId = 3;  // a host's first transfer of a session
  for (const Format format : {Format::Image, Format::Text}) {
    for (const bool reconnect : {true, false}) {
      SCOPED_TRACE(std::string(format == Format::Image ? "image, " : "text, ") +
                   (reconnect ? "a new session" : "sharing switched off and on"));
      const bool image = format == Format::Image;
      const QByteArray earlier = image ? earlierPng : QByteArray("earlier text");
      const QByteArray later = image ? laterPng : QByteArray("later text");
      QGuiApplication::clipboard()->clear();
      ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->CaptureScheduled(); }, kWaitMs));
      // The earlier item's result is posted to the GUI thread and taken up only afterwards.
      Deliver(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, kId, std::uint32_t(earlier.size()),
                                  0, std::uint32_t(format), ToBytes(earlier)));
      ASSERT_TRUE(controller_->DecodingRemoteItem());
      if (reconnect) {
        controller_->OnSessionDisconnected();
        controller_->OnSessionConnected();
        Deliver(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 0, 0, 0, 3));
      } else {
        controller_->setEnabled(false);
        controller_->setEnabled(true);
      }
      ASSERT_TRUE(controller_->ready());
      Deliver(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, kId, std::uint32_t(later.size()), 0,
                                  std::uint32_t(format), ToBytes(later)));
      ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->DecodingRemoteItem(); }, kWaitMs));
      Settle();
      EXPECT_EQ(LastAck(kId), status::kSuccess);
      if (image) {
        EXPECT_TRUE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32) ==
                    laterImage)
            << "the earlier image is on the clipboard";
      } else {
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "later text");
        EXPECT_FALSE(controller_->FullTextHistory().contains("earlier text"));
      }
    }
  }
}

// Items from the host that complete one after another while the first is still being
// decoded, texts and images in either order: the one with the larger id (the one copied
// last on the host) reaches the clipboard, the other is answered as superseded and never
// shown, and the host hears about each.
TEST_F(ClipboardControllerTest, TheNewestOfTheHostsItemsUnderWayReachesTheClipboard) {
  using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_CHUNK;
  using zorvan::test::MakeClipboardRecord;
  const QImage image = Pattern(40, 30, 60);
  const QByteArray png = Png(image);
  struct Case {
    const char* name;
    Format first, second;
    bool secondNewer;
  };
  std::uint64_t base = 0x1001;
  for (const Case c : {Case{"text, then an image", Format::Text, Format::Image, true},
                       Case{"image, then a text", Format::Image, Format::Text, true},
                       Case{"text, then a text", Format::Text, Format::Text, true},
                       Case{"text, then an older image", Format::Text, Format::Image, false}}) {
    SCOPED_TRACE(c.name);
    base += 0x100;  // above every id of the cases before
    const std::uint64_t firstId = c.secondNewer ? base : base + 2;
    const std::uint64_t secondId = c.secondNewer ? base + 2 : base;
    const QByteArray firstText = QByteArray("first of ") + c.name;
    const QByteArray secondText = QByteArray("second of ") + c.name;
    const auto deliver = [&](Format format, std::uint64_t id, const QByteArray& text) {
      const QByteArray item = format == Format::Image ? png : text;
      Deliver(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, id, std::uint32_t(item.size()), 0,
                                  std::uint32_t(format), ToBytes(item)));
    };
    deliver(c.first, firstId, firstText);
    deliver(c.second, secondId, secondText);
    ASSERT_NO_FATAL_FAILURE(TakeUpDecodedItems());
    const std::uint64_t newest = std::max(firstId, secondId), older = std::min(firstId, secondId);
    EXPECT_EQ(LastAck(older), status::kCancelled);
    EXPECT_EQ(LastAck(newest), status::kSuccess);
    const Format shown = newest == firstId ? c.first : c.second;
    const QByteArray shownText = newest == firstId ? firstText : secondText;
    if (shown == Format::Image) {
      EXPECT_TRUE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32) == image);
    } else {
      EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(), shownText);
      EXPECT_EQ(controller_->FullTextHistory().value(0).toUtf8(), shownText);
    }
    const QByteArray overtaken = newest == firstId ? secondText : firstText;
    EXPECT_FALSE(controller_->FullTextHistory().contains(QString::fromUtf8(overtaken)));
  }
  Settle();
  EXPECT_TRUE(received_.empty()) << "an item from the host went back";
}

TEST_F(ClipboardControllerTest, UrlsAreNotSent) {
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.txt"))});
  mime->setText(QStringLiteral("/tmp/report.txt"));
  QGuiApplication::clipboard()->setMimeData(mime);
  const QByteArray targets = Paste(QStringLiteral("TARGETS"));
  EXPECT_TRUE(targets.contains("text/uri-list")) << targets.constData();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->CaptureScheduled(); }, kWaitMs));
  Copy("plain");
  ASSERT_TRUE(WaitReceived(1));
  Settle();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].second, "plain");
}

TEST_F(ClipboardControllerTest, ImagesOverTheLimitsAreRefused) {
  const QString warning =
      QStringLiteral("warning:Clipboard image exceeds the 16-megapixel limit.");
  for (const QSize size : {QSize(8193, 10), QSize(5000, 4000)}) {
    SCOPED_TRACE(size.width());
    notifications_.clear();
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(20, 40, 60));
    Copy(Png(image), QStringLiteral("image/png"));
    ASSERT_TRUE(WaitNotification(warning));
  }
  Settle();
  EXPECT_TRUE(received_.empty());
}

TEST_F(ClipboardControllerTest, TextOf16MiBIsOfferedAndOneByteMoreIsRefused) {
  const QByteArray limit(16777216, 'x');
  Copy(limit);
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(received_[0].second.size(), limit.size());
  EXPECT_EQ(received_[0].second, limit);

  Copy(limit + 'y');
  ASSERT_TRUE(WaitNotification(QStringLiteral("warning:Clipboard content exceeds the 16 MB limit.")));
  Settle();
  EXPECT_EQ(received_.size(), 1u);
}

// Without a settings store the switch flips in memory: the store is not written.
TEST_F(ClipboardControllerTest, WithoutASettingsStoreTheSwitchStaysInMemory) {
  QSettings().remove(QLatin1String(zorvanesse::clipboard::kEnabledSettingKey));
  ClipboardController memory(nullptr, nullptr);
  EXPECT_TRUE(memory.enabled());
  memory.setEnabled(false);
  EXPECT_FALSE(memory.enabled());
  EXPECT_FALSE(QSettings().contains(QLatin1String(zorvanesse::clipboard::kEnabledSettingKey)));
  EXPECT_TRUE(ClipboardController().enabled());
}

TEST_F(ClipboardControllerTest, SharingSwitchReannouncesAndIsStored) {
  controller_->setEnabled(false);
  ASSERT_TRUE(WaitNotification(QStringLiteral("success:Clipboard sharing disabled.")));
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.PeerFormats() == 0; }, kWaitMs));
  EXPECT_FALSE(controller_->ready());
  EXPECT_FALSE(QSettings().value(QLatin1String(zorvanesse::clipboard::kEnabledSettingKey)).toBool());
  Copy("while disabled");

  controller_->setEnabled(true);
  ASSERT_TRUE(WaitNotification(QStringLiteral("success:Clipboard sharing enabled.")));
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.PeerFormats() == 3 && controller_->ready(); }, kWaitMs));
  // Ready again: the current clipboard goes out.
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(received_[0].second, "while disabled");
}

TEST_F(ClipboardControllerTest, HistoryKeepsTenNewestAcrossSessionsAndEndsWithSignOut) {
  for (int i = 0; i < 12; ++i) controller_->restoreText(QStringLiteral("text %1").arg(i));
  controller_->restoreText(QStringLiteral("text 5"));
  QStringList expected = {QStringLiteral("text 5")};
  for (int i = 11; expected.size() < 10; --i) {
    if (i != 5) expected << QStringLiteral("text %1").arg(i);
  }
  EXPECT_EQ(controller_->textHistory(), expected);
  EXPECT_EQ(Paste(), "text 5");
  ASSERT_TRUE(WaitReceived(1));  // the restored text is sent like a local copy

  controller_->OnSessionDisconnected();
  EXPECT_EQ(controller_->textHistory(), expected) << "the history outlives the session";
  EXPECT_FALSE(controller_->ready());

  controller_->restoreText(QStringLiteral("again"));
  EXPECT_EQ(controller_->lastText(), "again");
  EXPECT_EQ(controller_->textHistory().size(), zorvanesse::clipboard::kMaxTextHistoryEntries);
  controller_->OnSignedOut();
  EXPECT_TRUE(controller_->textHistory().isEmpty());
}

TEST_F(ClipboardControllerTest, PasteWaitsUntilTheHostHasTheItem) {
  QSignalSpy finished(controller_.get(), &ClipboardController::pasteFinished);
  Copy("to paste");
  ASSERT_TRUE(WaitReceived(1));
  controller_->SynchronizeForPaste();  // the same text again: a new transfer all the same
  ASSERT_TRUE(ProcessEventsUntil([&] { return finished.count() == 1; }, kWaitMs));
  EXPECT_TRUE(finished.at(0).at(0).toBool());
  EXPECT_EQ(received_.size(), 2u);

  // An image is encoded on the worker first; the paste still ends when the host has it.
  const QImage image = Pattern(300, 200, 9);
  Copy(Png(image), QStringLiteral("image/png"));
  ASSERT_TRUE(WaitReceived(3));
  controller_->SynchronizeForPaste();
  ASSERT_TRUE(ProcessEventsUntil([&] { return finished.count() == 2; }, kWaitMs));
  EXPECT_TRUE(finished.at(1).at(0).toBool());
  ASSERT_EQ(received_.size(), 4u);
  EXPECT_EQ(received_[3].first, Format::Image);

  // Nothing on the clipboard: the paste ends at once without success.
  StopOwner();
  QGuiApplication::clipboard()->clear();
  controller_->SynchronizeForPaste();
  ASSERT_TRUE(ProcessEventsUntil([&] { return finished.count() == 3; }, kWaitMs));
  EXPECT_FALSE(finished.at(2).at(0).toBool());
}

TEST_F(ClipboardControllerTest, InvalidRecordIsReported) {
  controller_->HandleRecord(QByteArray("not a record"));
  EXPECT_TRUE(notifications_.contains(QStringLiteral("error:Invalid clipboard data received.")));
}

TEST_F(ClipboardControllerTest, TransferFailureIsReportedWithItsStatus) {
  host_.apply = [](Format, const std::vector<std::byte>&) { return false; };
  Copy("refused by the host");
  ASSERT_TRUE(WaitNotification(
      QStringLiteral("error:Clipboard transfer failed (13). Copy again to retry.")));
}

}  // namespace
