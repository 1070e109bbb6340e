// Clipboard sharing end to end: RtcTransport and the clipboard controller on the test
// display's real X clipboard (cross-checked with xclip, another X client), connected inside
// the test network namespace to the local test host, whose clipboard engine offers a PNG, a
// text, a text with a NUL and a text that is not UTF-8, and logs the items it receives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>

#include "clipboard/ClipboardController.h"
#include "common/records/RecordLayouts.h"
#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/QtWait.h"
#include "support/TestHostControl.h"
#include "transport/RtcTransport.h"

namespace {

using zorvanesse::clipboard::ClipboardController;
using zorvanesse::transport::RtcTransport;

// Every wait in the test uses this 60-second limit, except the socket wait (10 s) and the close
// wait (30 s).
constexpr int kWaitMs = 60000;
// The accented letter makes the text non-ASCII, so the check also covers UTF-8 encoding from the
// host to the X clipboard; kLocalText adds a newline for the other direction.
const QString kHostText = QStringLiteral("Text from the host \u00e9");
const QString kLocalText = QStringLiteral("Copied here \u00fc\nsecond line");

using zorvan::test::ProcessEventsUntil;

// Builds a deterministic image, so pixels can be compared after a PNG round trip. For example,
// with seed 3 at x=1 the red value is (7+3)&255 = 10.
QImage Pattern(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb((x * 7 + seed) & 255, (y * 13 + seed) & 255, (x ^ y) & 255));
  return image;
}

// A null first image fails the check, so a failed decode is caught. Both images are converted to
// RGB32 so that a different decoded pixel format does not cause a false mismatch.
bool SamePixels(const QImage& a, const QImage& b) {
  return !a.isNull() && a.size() == b.size() &&
         a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

using zorvan::test::HostEvents;

using zorvan::test::AskHost;

// What another X client reads from the clipboard now (this process may own it and must
// serve the request, so the event loop runs meanwhile).
QByteArray Paste(const QString& xclip, const QString& type = {}) {
  // Standard output is drained on each poll and once more after exit, so output that arrives
  // before or after the process ends is kept.
  QProcess reader;
  QStringList args = {QStringLiteral("-o"), QStringLiteral("-selection"),
                      QStringLiteral("clipboard")};
  if (!type.isEmpty()) args << QStringLiteral("-t") << type;
  reader.start(xclip, args);
  EXPECT_TRUE(reader.waitForStarted(kWaitMs));
  QByteArray out;
  EXPECT_TRUE(ProcessEventsUntil([&] {
    out += reader.readAllStandardOutput();
    return reader.state() == QProcess::NotRunning;
  }, kWaitMs));
  return out + reader.readAllStandardOutput();
}

TEST(ClipboardEndToEnd, ItemsBothWaysWithTheTestHost) {
  // In test mode QSettings and the standard paths point at test locations. Removing the enabled
  // key then lets the controller start from its default.
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName(QStringLiteral("ZorvanesseTest"));
  QCoreApplication::setApplicationName(QStringLiteral("clipboard_end_to_end_test"));
  QSettings().remove(QLatin1String(zorvanesse::clipboard::kEnabledSettingKey));
  const QString xclip = QStandardPaths::findExecutable(QStringLiteral("xclip"));
  ASSERT_FALSE(xclip.isEmpty()) << "xclip is not installed (scripts/packages-check.txt lists it)";
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  // Clearing first keeps older clipboard content from being captured and sent during the session.
  clipboard->clear();

  const std::string dir = ::testing::TempDir() + "zv-clipboard-e2e-" + std::to_string(getpid());
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
  // The socket lives directly in /tmp, because a Unix socket path must fit sun_path, which a
  // longer temp directory could overflow.
  const std::string socketPath = "/tmp/zv-clipboard-host-" + std::to_string(getpid()) + ".sock";
  const std::string logPath = dir + "/host.log";
  const std::string hostPng = dir + "/host.png";
  const QImage hostImage = Pattern(40, 30, 3);
  ASSERT_TRUE(hostImage.save(QString::fromStdString(hostPng), "PNG"));
  const QByteArray hostText = kHostText.toUtf8();
  // A NUL byte cannot travel inside an argv string, so these two items reach the host as hex.
  const std::string nulText = "4e554c00696e73696465";      // "NUL\0inside", as hex
  const std::string notUtf8Text = "6e6f7420ff7574662d38";  // "not \xff" "utf-8", as hex
  zorvan::test::ChildProcess host(
      {ZV_TEST_HOST_PATH, "--control", socketPath, "--log", logPath, "--clipboard-save", dir,
       "--clipboard-png", hostPng, "--clipboard-text", hostText.toStdString(), "--clipboard-hex",
       nulText, "--clipboard-hex", notUtf8Text},
      zorvan::test::ChildProcess::Output::Discard);
  // The socket file appearing is the sign that the host is ready to answer AskHost.
  ASSERT_TRUE(ProcessEventsUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, 10000))
      << "the test host did not listen";

  QThread thread;
  thread.setObjectName(zorvanesse::transport::kTransportThreadName);
  // The transport runs on its own thread, so its signals reach the controller as queued calls on
  // this thread's event loop.
  auto* transport = new RtcTransport();
  transport->moveToThread(&thread);
  thread.start();
  ClipboardController controller;
  controller.SetRecordSender(
      [transport](QByteArray record) { return transport->SendClipboard(record); });
  QObject::connect(transport, &RtcTransport::ControlRecord, &controller,
                   [&controller](QByteArray record, qulonglong) {
                     // Records shorter than 8 bytes have no type field and are dropped.
                     if (record.size() < 8) return;
                     // The type is little-endian in bytes 6 and 7. For example, bytes 0x05 and
                     // 0x01 give 0x0105 = 261, and only clipboard types go on to the controller.
                     const unsigned type = uint8_t(record[6]) | uint8_t(record[7]) << 8;
                     if (zorvan::protocol::IsClipboardRecordType(type))
                       controller.HandleRecord(record);
                   });
  QObject::connect(transport, &RtcTransport::Connected, &controller,
                   [&controller] { controller.OnSessionConnected(); });
  QStringList notifications;
  QObject::connect(&controller, &ClipboardController::notification,
                   [&](const QString& severity, const QString& text) {
                     notifications << severity + ": " + text;
                   });
  // Images that land on the local clipboard, as they land.
  std::vector<QImage> landedImages;
  // Records every image that lands on the local clipboard, so the test can later check that
  // exactly one host image arrived.
  QObject::connect(clipboard, &QClipboard::dataChanged, [&] {
    const QMimeData* mime = clipboard->mimeData();
    if (mime && mime->hasImage()) landedImages.push_back(clipboard->image());
  });
  QSignalSpy offers(transport, &RtcTransport::OfferPrepared);
  QSignalSpy connected(transport, &RtcTransport::Connected);
  QSignalSpy failed(transport, &RtcTransport::ConnectionFailed);
  QSignalSpy disconnected(transport, &RtcTransport::Disconnected);

  // An empty ICE server list is enough, because the host is reached inside the local test
  // namespace.
  transport->Prepare(QJsonObject{{"ice_servers", QJsonArray{}}});
  ASSERT_TRUE(ProcessEventsUntil([&] { return offers.count() == 1 || failed.count() > 0; }, kWaitMs));
  // The streamed message is only evaluated when the assertion fails, so failed.at(0) is read only
  // when an entry exists.
  ASSERT_EQ(failed.count(), 0) << failed.at(0).at(0).toString().toStdString();
  // The host turns the offer's SDP into an answer over the control socket. The answer then goes
  // back to the transport nested as webrtc.answer.
  const QJsonObject reply =
      AskHost(socketPath, QJsonObject{{"offer", offers.at(0).at(0).toJsonObject().value("sdp")},
                                      {"session_mode", "desktop"},
                                      {"ice_servers", QJsonArray{}}});
  ASSERT_TRUE(reply.contains("answer")) << QJsonDocument(reply).toJson().toStdString();
  transport->ApplyAnswer(
      QJsonObject{{"webrtc", QJsonObject{{"answer", QJsonObject{{"type", "answer"},
                                                                {"sdp", reply.value("answer")}}}}},
                  {"host_name", "Local Test Host"},
                  {"ticket", "ticket-clipboard"}},
      "alice", "clipboard-password");
  ASSERT_TRUE(ProcessEventsUntil([&] { return connected.count() == 1 || failed.count() > 0; }, kWaitMs));
  ASSERT_EQ(failed.count(), 0) << failed.at(0).at(0).toString().toStdString();

  // The host's items, each after the previous one's outcome: the PNG and the text are
  // applied, the text with a NUL and the one that is not UTF-8 refused with 13.
  ASSERT_TRUE(ProcessEventsUntil([&] { return HostEvents(logPath, "clipboard-result").size() >= 4; }, kWaitMs))
      << "host results: " << HostEvents(logPath, "clipboard-result").size();
  std::vector<int> statuses;
  for (const auto& e : HostEvents(logPath, "clipboard-result"))
    statuses.push_back(e.value("status").toInt());
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 13, 13}));
  // Applying host items changes the local clipboard, so the test waits for any capture the
  // controller scheduled to finish before it checks the results.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !controller.CaptureScheduled(); }, kWaitMs));
  ASSERT_EQ(landedImages.size(), 1u);
  EXPECT_TRUE(SamePixels(landedImages[0], hostImage));
  // The last valid text is what another X client reads: the refused ones changed nothing.
  EXPECT_EQ(Paste(xclip), hostText);
  EXPECT_EQ(controller.lastText(), kHostText);
  // An empty item log shows that applied host items were not sent back as local copies.
  EXPECT_TRUE(HostEvents(logPath, "clipboard-item").empty()) << "an applied item went back";

  // A local text reaches the host once, though copied twice.
  for (int copy = 0; copy < 2; ++copy) {
    clipboard->setText(kLocalText);
    EXPECT_EQ(Paste(xclip), kLocalText.toUtf8());
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller.CaptureScheduled(); }, kWaitMs));
    // Waiting until the engine is idle keeps each copy's send apart from the next one.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller.Engine().Sending(); }, kWaitMs));
  }
  // A local image reaches the host with its pixels (after the text: one item at a time).
  const QImage localImage = Pattern(50, 20, 11);
  clipboard->setImage(localImage);
  // Reading the clipboard as image/png checks what other X clients get, separately from what
  // reaches the host.
  EXPECT_TRUE(
      SamePixels(QImage::fromData(Paste(xclip, QStringLiteral("image/png")), "PNG"), localImage));
  ASSERT_TRUE(ProcessEventsUntil([&] {
    for (const auto& e : HostEvents(logPath, "clipboard-item"))
      if (e.value("kind").toString() == "image") return true;
    return false;
  }, kWaitMs)) << "the image did not reach the host";
  const auto items = HostEvents(logPath, "clipboard-item");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value("kind").toString(), QStringLiteral("text"));
  EXPECT_EQ(items[0].value("text").toString(), kLocalText);
  // The host reports the size in UTF-8 bytes, so the expected value is the encoded length, not the
  // character count.
  EXPECT_EQ(items[0].value("size").toInt(), kLocalText.toUtf8().size());
  EXPECT_TRUE(SamePixels(QImage(items[1].value("path").toString(), "PNG"), localImage));
  EXPECT_TRUE(notifications.isEmpty()) << notifications.join(QStringLiteral("; ")).toStdString();

  // The controller is told first, then the transport closes. The host's closed event confirms that
  // the session ended on its side.
  controller.OnSessionDisconnected();
  transport->Disconnect();
  EXPECT_TRUE(ProcessEventsUntil([&] { return !HostEvents(logPath, "closed").empty(); }, 30000));
  // Stop and delete run on the transport's own thread and block until done. This has to happen
  // before quit, because the queued call needs that thread's event loop.
  QMetaObject::invokeMethod(
      transport,
      [&] {
        transport->Stop();
        delete transport;
      },
      Qt::BlockingQueuedConnection);
  thread.quit();
  thread.wait();
  // The test expects no Disconnected signal for a disconnect it asked for itself.
  EXPECT_EQ(disconnected.count(), 0);
  // Removes the temporary directory. The socket in /tmp is not inside it, so this call does not
  // remove the socket.
  QDir(QString::fromStdString(dir)).removeRecursively();
}

}  // namespace
