// The application controller without a network: notifications and errors, the
// connection state machine row by row (service answers and transport signals driven in
// the order of each row, stale epochs ignored), control-record dispatch per record type
// with bad envelopes and short records refused, the records the controller builds, and
// the bounded stop of its worker threads at exit.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <atomic>
#include <QJsonArray>
#include <QSignalSpy>

#include "app/ClientDisplays.h"
#include "app/ControlRecords.h"
#include "app/ControllerTestAccess.h"
#include "app/NotificationList.h"
#include "media/video/VideoPipeline.h"
#include "support/MemorySecretStore.h"
#include "support/PrivateSettings.h"
#include "support/Wait.h"
#include "transport/FakeSession.h"

namespace zorvanesse::app {
namespace {

using namespace zorvan::protocol;

// The input service and the video preferences keep settings: a store of this run.
// Forwards to a store the test keeps, so that it can be read after the controller is gone.
class ForwardingStore final : public auth::SecretStore {
 public:
  // Holds the store through a shared pointer. The controller owns only this forwarder, so the
  // test's store survives c.reset() and can still be read afterwards, as the shutdown tests do.
  explicit ForwardingStore(std::shared_ptr<testing::MemorySecretStore> store) : store_(std::move(store)) {}
  QByteArray Load() override { return store_->Load(); }
  bool Save(const QByteArray& secret) override { return store_->Save(secret); }
  bool Clear() override { return store_->Clear(); }

 private:
  std::shared_ptr<testing::MemorySecretStore> store_;
};

// Builds a controller with test options: an API that points at a loopback address with a fixed
// fingerprint, a FakeSession for every session, and the given thread join timeout. The tests emit
// the API's and transport's signals themselves. The host list is seeded with one host, so host
// index 0 exists and index 5 does not.
std::unique_ptr<ApplicationController> MakeController(
    std::shared_ptr<testing::MemorySecretStore> store = std::make_shared<testing::MemorySecretStore>(),
    int joinTimeoutMs = 0) {
  ApplicationController::TestOptions options;
  options.secretStore = std::make_unique<ForwardingStore>(store);
  net::ApiClient::TestOptions api;
  api.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:1"));
  api.fingerprint = [] { return QStringList{QStringLiteral("lo")}; };
  options.api = api;
  options.sessionFactory = [](transport::SessionEventCallback callback) {
    return std::make_shared<transport::test::FakeSession>(std::move(callback));
  };
  options.threadJoinTimeoutMs = joinTimeoutMs;
  auto controller = std::make_unique<ApplicationController>(std::move(options), nullptr);
  controller->HostList().SetHosts(QJsonArray{QJsonObject{{"id", "host-1"}, {"name", "Studio"}}});
  return controller;
}

// Fills a complete header for record type T: the type comes from T::kType and fixed_size is
// sizeof(T). The output holds only the fixed part, so a caller that declares trailing bytes must
// append them itself, as the cursor tests do.
template <typename T>
QByteArray Record(T record, std::uint32_t trailing = 0) {
  record.header.magic = kRecordMagic;
  record.header.version = kRecordVersion;
  record.header.type = T::kType;
  record.header.fixed_size = sizeof(T);
  // Uses the same flags value that the controller's own built records carry, as the BuiltRecords
  // test shows.
  record.header.flags = 2;
  record.header.trailing_size = trailing;
  QByteArray out(sizeof(T), '\0');
  StoreRecord(record, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Every other field stays zero. The rate defaults to 60/1, and a test can pass 0/0 to build an
// invalid rate.
StreamConfigurationEvent Configuration(std::uint32_t stream, std::uint32_t generation, std::uint32_t num = 60,
                                       std::uint32_t den = 1) {
  StreamConfigurationEvent event{};
  event.stream_id = stream;
  event.generation = generation;
  event.configuration.frame_rate_numerator = num;
  event.configuration.frame_rate_denominator = den;
  return event;
}

// The value of a role, looked up by its QML name, of a row of App.monitors.
QVariant MonitorRole(ApplicationController& c, int row, const QByteArray& name) {
  auto* model = qobject_cast<QAbstractItemModel*>(c.monitors());
  // The role number is found by its QML name, so these tests read the model exactly as the QML
  // views do.
  return model->data(model->index(row, 0), model->roleNames().key(name));
}

// ---- Notifications and errors -------------------------------------------------------

TEST(Notifications, RepeatsMergeAndTheListIsBounded) {
  NotificationList list;
  // An empty message is refused and pushes nothing.
  EXPECT_FALSE(list.Push("error", ""));
  for (int i = 0; i < 3; ++i) list.Push("error", "Same");
  // Equal texts merge only with the same severity: three "error" pushes become one entry with
  // count 3, and the "warning" push becomes a second entry with id 2.
  list.Push("warning", "Same");
  ASSERT_EQ(list.Entries().size(), 2);
  EXPECT_EQ(list.Entries()[0].toMap()["count"].toInt(), 3);
  EXPECT_EQ(list.Entries()[0].toMap()["id"].toULongLong(), 1u);
  EXPECT_EQ(list.Entries()[1].toMap()["id"].toULongLong(), 2u);

  // A host repeating varying texts: the oldest go, ids keep growing, repeats still count.
  for (int i = 0; i < 100; ++i) list.Push("info", QStringLiteral("Text %1").arg(i));
  EXPECT_EQ(list.Entries().size(), kMaxNotifications);
  EXPECT_EQ(list.Dropped(), 102u - kMaxNotifications);
  // Text i gets id i + 3, so the last push has id 102. A first kept entry of "Text 68" (id 71)
  // means ids 71 to 102 remain, which is 32 entries; the other 70 were dropped.
  EXPECT_EQ(list.Entries().first().toMap()["message"].toString(), "Text 68");
  EXPECT_EQ(list.Entries().last().toMap()["id"].toULongLong(), 102u);
  list.Push("info", "Text 99");
  // A repeat of the newest text raises its count instead of adding an entry.
  EXPECT_EQ(list.Entries().last().toMap()["count"].toInt(), 2);
  // Id 5 was dropped with the oldest entries, so dismissing it fails.
  EXPECT_FALSE(list.Dismiss(5));
  EXPECT_TRUE(list.Dismiss(102));
  EXPECT_EQ(list.Entries().size(), kMaxNotifications - 1);
}

TEST(ControllerCore, ErrorsNotifyAndPagesOnlyChangeOnce) {
  auto c = MakeController();
  EXPECT_EQ(c->page(), "loading");
  QSignalSpy errors(c.get(), &ApplicationController::errorChanged);
  QSignalSpy notes(c.get(), &ApplicationController::NotificationsChanged);
  QSignalSpy pages(c.get(), &ApplicationController::PageChanged);
  c->SetError("Broken.");
  c->SetError("Broken.");
  EXPECT_EQ(errors.count(), 1);
  // The same error twice changes the error text once but notifies twice. The second push merges
  // into the first, giving a count of 2.
  EXPECT_EQ(notes.count(), 2);
  EXPECT_EQ(c->notifications()[0].toMap()["count"].toInt(), 2);
  // Clearing the error changes the error text but adds no notification.
  c->SetError({});
  EXPECT_EQ(errors.count(), 2);
  EXPECT_EQ(notes.count(), 2);
  c->dismissNotification(42);
  EXPECT_EQ(notes.count(), 2);
  c->SetPage("loading");
  EXPECT_EQ(pages.count(), 0);
  // Readers before any session.
  EXPECT_EQ(c->rttMs(), -1.0);
  EXPECT_EQ(c->sessionSeconds(), 0);
  EXPECT_EQ(c->encoderBackend(), "Waiting for frame");
  EXPECT_EQ(c->frameConversionPath(), "Waiting for frame");
  // EXPECT_DOUBLE_EQ allows only a few ulps, so the budget before any stream must be exactly
  // 16.6667 as written, not 1000.0 / 60.
  EXPECT_DOUBLE_EQ(c->frameBudgetMs(), 16.6667);
  EXPECT_EQ(c->networkWarningLevel(0), 0);
  EXPECT_FALSE(c->networkPoor(0));
}

// Without a Secret Service no sign-in is stored: the user is told at the sign-in, and
// the refreshes after it add nothing; a sign-in that cannot be forgotten is told again.
TEST(ControllerCore, AnUnstoredSignInIsToldOnce) {
  auto store = std::make_shared<testing::MemorySecretStore>();
  // Every Save and Clear on this store fails from here on.
  store->FailWrites(true);
  auto c = MakeController(store);
  ApplicationControllerTestAccess t(*c);
  const QString message = QString::fromLatin1(auth::kSaveFailedMessage);
  auto told = [&] {
    int count = 0;
    for (const QVariant& entry : c->notifications())
      if (entry.toMap()["message"].toString() == message) count += entry.toMap()["count"].toInt();
    return count;
  };
  for (const char* token : {"sign-in", "refresh-1", "refresh-2"}) {
    Q_EMIT c->Api().Authenticated("access", token, QDateTime(), QJsonObject{});
    // The save runs on another thread, so it is drained and then queued events are run; only then
    // has any notification posted back from the save arrived to be counted.
    t.DrainPlatformThread();
    QCoreApplication::processEvents();
    // The refreshes fail to save as well, yet the count stays at one for the sign-in.
    EXPECT_EQ(told(), 1) << token;
  }
  c->signOut();
  t.DrainPlatformThread();
  QCoreApplication::processEvents();
  // Clearing the stored sign-in fails too, and that failure is told as a second, separate notice.
  EXPECT_EQ(told(), 2) << "the sign-in could not be forgotten";
}

TEST(ControllerCore, WorkerThreadsHaveTheirNames) {
  auto c = MakeController();
  QStringList names;
  for (QObject* o : {static_cast<QObject*>(&c->Transport())}) names << o->thread()->objectName();
  EXPECT_EQ(names, QStringList{"Zorvanesse transport lifecycle"});
}

TEST(ControllerCore, SessionServicesLiveOnTheThreadsTheControllerNames) {
  auto c = MakeController();
  EXPECT_EQ(c->Microphone().thread()->objectName(), "Zorvanesse microphone capture");
  // Only the microphone gets a thread of its own. Playback, input and clipboard share the
  // controller's thread.
  EXPECT_EQ(c->AudioPlayback().thread(), c->thread());
  EXPECT_EQ(c->Input().thread(), c->thread());
  EXPECT_EQ(c->Clipboard().thread(), c->thread());
  EXPECT_EQ(c->input(), &c->Input());
  EXPECT_EQ(c->clipboard(), &c->Clipboard());
}

TEST(ControllerCore, InputSendRateAndSendFailuresAreShown) {
  auto c = MakeController();
  const auto lastMessage = [&] { return c->notifications().last().toMap()["message"].toString(); };
  // Set through the Qt property system, as QML would set it. Each change is reported as a
  // notification, and 0 reads as unlimited.
  c->input()->setProperty("sendRateHz", 500);
  EXPECT_EQ(lastMessage(), "Input send rate: up to 500 Hz.");
  c->input()->setProperty("sendRateHz", 0);
  EXPECT_EQ(lastMessage(), "Input send rate: event-driven, unlimited.");
  Q_EMIT c->Input().sendFailed();
  EXPECT_EQ(c->error(), "Could not send input to the host. Check the connection.");
  // A paste failure is only a notification, with error severity, carrying the text it was given.
  // The test does not check the error text for it.
  Q_EMIT c->Input().pasteFailed("Paste canceled: the session was reset.");
  EXPECT_EQ(lastMessage(), "Paste canceled: the session was reset.");
  EXPECT_EQ(c->notifications().last().toMap()["severity"].toString(), "error");
}

// ---- Connection flow, row by row -----------------------------------------------------

class ConnectionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    c = MakeController();
    t = std::make_unique<ApplicationControllerTestAccess>(*c);
  }
  // Drives one successful attempt in order. The epoch is read anew at each step because loading
  // the network configuration advances it, so a value read earlier would make the transport's
  // signals look stale.
  void Connect(const QString& mode = "desktop") {
    // The padded user name is trimmed; the StagesAdvance test expects sessionUser "alice".
    c->connectHost(0, " alice ", "secret", mode);
    Q_EMIT c->Api().NetworkConfigurationLoaded(QJsonObject{{"ice_servers", QJsonArray{}}});
    Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}, t->Epoch());
    Q_EMIT c->Api().ConnectionOfferCreated(QJsonObject{{"session_mode", mode}});
    Q_EMIT c->Transport().Connected("Host A", t->Epoch());
  }
  std::unique_ptr<ApplicationController> c;
  std::unique_ptr<ApplicationControllerTestAccess> t;
};

TEST_F(ConnectionFlow, PreparationRows) {
  QSignalSpy ready(c.get(), &ApplicationController::hostCapabilitiesReady);
  // An empty host id does not start a request.
  c->prepareHost("");
  EXPECT_FALSE(c->busy());
  c->prepareHost("host-1");
  EXPECT_TRUE(c->busy());
  EXPECT_EQ(c->PendingRequest(), PendingRequestKind::Capabilities);
  // An answer for another host is ignored while host-1 is pending.
  Q_EMIT c->Api().HostCapabilitiesLoaded("other", QJsonObject{{"version", 1}, {"desktop", true}, {"applications", false}});
  EXPECT_EQ(ready.count(), 0);
  Q_EMIT c->Api().HostCapabilitiesLoaded("host-1", QJsonObject{{"version", 1}, {"desktop", true}, {"applications", false}});
  ASSERT_EQ(ready.count(), 1);
  // The signal carries the host id, then whether desktop and applications sessions are allowed.
  EXPECT_EQ(ready[0], (QVariantList{"host-1", true, false}));
  EXPECT_FALSE(c->busy());

  struct Row {
    QJsonObject caps;
    const char* error;
  } rows[] = {
      {{{"version", 2}, {"desktop", true}, {"applications", true}},
       "The host returned invalid session capabilities. Update Zorvanesse Host and retry."},
      {{{"version", 1}, {"desktop", 1}, {"applications", true}},
       "The host returned invalid session capabilities. Update Zorvanesse Host and retry."},
      {{{"version", 1}, {"desktop", false}, {"applications", false}},
       "Both session modes are disabled on this host."},
  };
  for (const auto& row : rows) {
    c->prepareHost("host-1");
    Q_EMIT c->Api().HostCapabilitiesLoaded("host-1", row.caps);
    EXPECT_EQ(c->error(), row.error);
  }
  c->prepareHost("host-1");
  c->cancelHostPreparation();
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->PendingRequest(), PendingRequestKind::None);
  // The answer arrives after the cancel and must not emit ready.
  Q_EMIT c->Api().HostCapabilitiesLoaded("host-1", QJsonObject{{"version", 1}, {"desktop", true}, {"applications", true}});
  EXPECT_EQ(ready.count(), 1);
}

TEST_F(ConnectionFlow, RefusedConnectHostCalls) {
  // Each refused call leaves the state disconnected. A user name of blanks counts as empty after
  // trimming, but the password is not trimmed and is accepted.
  c->connectHost(0, "alice", "pw", "tablet");
  EXPECT_EQ(c->error(), "Unsupported session mode.");
  c->connectHost(5, "alice", "pw", "desktop");
  EXPECT_EQ(c->error(), "The selected host is no longer available. Refresh the host list and try again.");
  c->connectHost(0, "   ", "pw", "desktop");
  EXPECT_EQ(c->error(), "Enter the Windows user name and password.");
  EXPECT_EQ(c->connectionState(), "disconnected");
  c->connectHost(0, "alice", "  ", "desktop");  // a password of blanks is taken as given
  EXPECT_EQ(c->connectionState(), "connecting");
}

TEST_F(ConnectionFlow, StagesAdvanceToConnectedAndStaleEpochsAreIgnored) {
  QSignalSpy stages(c.get(), &ApplicationController::ConnectionStageChanged);
  c->connectHost(0, " alice ", "secret", "desktop");
  EXPECT_EQ(c->connectionState(), "connecting");
  EXPECT_EQ(c->connectionStage(), 0);
  EXPECT_EQ(c->PendingRequest(), PendingRequestKind::NetworkConfiguration);
  EXPECT_TRUE(c->busy());
  EXPECT_EQ(c->sessionUser(), "alice");
  EXPECT_EQ(c->activeHostName(), "Studio");
  EXPECT_TRUE(t->PreparationTimerActive());

  const qulonglong before = t->Epoch();
  Q_EMIT c->Api().NetworkConfigurationLoaded(QJsonObject{});
  EXPECT_EQ(c->connectionStage(), 1);
  EXPECT_EQ(c->PendingRequest(), PendingRequestKind::ConnectionOffer);
  // The new epoch makes any offer prepared for the previous attempt stale.
  EXPECT_GT(t->Epoch(), before);

  Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}}, before);  // older attempt
  EXPECT_EQ(c->connectionStage(), 1);
  Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}}, t->Epoch());
  EXPECT_EQ(c->connectionStage(), 2);

  Q_EMIT c->Api().ConnectionOfferCreated(QJsonObject{});
  // The stage goes from 2 straight to 4, and the Windows password is wiped once the offer has been
  // created.
  EXPECT_EQ(c->connectionStage(), 4);
  EXPECT_EQ(c->PendingRequest(), PendingRequestKind::None);
  EXPECT_TRUE(t->WindowsPassword().isEmpty());
  EXPECT_TRUE(c->busy());

  // A network change after the answer was handed over restarts nothing.
  Q_EMIT c->Api().NetworkChanged();
  EXPECT_EQ(c->connectionStage(), 4);

  // A future epoch is ignored just like an older one, so only an exact match counts.
  Q_EMIT c->Transport().Connected("Host A", t->Epoch() + 7);
  EXPECT_EQ(c->connectionState(), "connecting");
  Q_EMIT c->Transport().Connected("Host A", t->Epoch());
  EXPECT_EQ(c->connectionState(), "connected");
  EXPECT_EQ(c->connectionStage(), 5);
  EXPECT_EQ(c->page(), "workspace");
  EXPECT_EQ(c->activeHostName(), "Host A");
  EXPECT_FALSE(c->busy());
  EXPECT_FALSE(t->PreparationTimerActive());
  EXPECT_TRUE(t->VideoStartTimerActive());
  Q_EMIT c->Transport().RouteChanged("Relay", t->Epoch());
  EXPECT_EQ(c->routeLabel(), "Relay");
  // Stage 0 was already set before the spy, and stage 3 never appears, so the spy sees 1, 2, 4 and
  // 5.
  EXPECT_EQ(stages.count(), 4);  // 0 was the initial value: 1, 2, 4, 5
}

TEST_F(ConnectionFlow, NetworkChangeBeforeTheAnswerRestartsThePreparation) {
  c->connectHost(0, "alice", "secret", "desktop");
  Q_EMIT c->Api().NetworkConfigurationLoaded(QJsonObject{});
  Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}}, t->Epoch());
  const qulonglong oldEpoch = t->Epoch();
  // Before the answer, a network change restarts the attempt from stage 0 with a new epoch.
  Q_EMIT c->Api().NetworkChanged();
  EXPECT_EQ(c->connectionStage(), 0);
  EXPECT_EQ(c->PendingRequest(), PendingRequestKind::NetworkConfiguration);
  EXPECT_GT(t->Epoch(), oldEpoch);
  EXPECT_TRUE(c->busy());
  // The offer prepared under the replaced epoch must not advance the restarted attempt.
  Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}}, oldEpoch);
  EXPECT_EQ(c->connectionStage(), 0);
}

TEST_F(ConnectionFlow, FailedAttemptTearsDownWipesThePasswordAndKeepsTheStage) {
  // toLower gives a heap buffer the test owns, like a dialog's. QString is implicitly shared, so a
  // plain copy in the controller would point at the same data.
  const QString typed = QStringLiteral("secret").toLower();  // the dialog's own buffer
  c->connectHost(0, "alice", typed, "desktop");
  // The wipe can reach only a buffer the controller holds alone.
  EXPECT_NE(t->WindowsPassword().constData(), typed.constData());
  Q_EMIT c->Api().NetworkConfigurationLoaded(QJsonObject{});
  Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}}, t->Epoch());
  ASSERT_EQ(c->connectionStage(), 2);
  Q_EMIT c->Transport().ConnectionFailed("The session could not start.", t->Epoch());
  EXPECT_EQ(c->connectionState(), "disconnected");
  // The failure keeps the stage reached (2) instead of resetting it, while the password and host
  // id are cleared.
  EXPECT_EQ(c->connectionStage(), 2);
  EXPECT_EQ(c->page(), "hosts");
  EXPECT_EQ(c->error(), "The session could not start.");
  EXPECT_FALSE(c->busy());
  EXPECT_TRUE(t->WindowsPassword().isEmpty());
  EXPECT_TRUE(t->ConnectHostId().isEmpty());
  EXPECT_FALSE(t->PreparationTimerActive());
}

TEST_F(ConnectionFlow, FailureWhileConnectedRunsTheWholeTeardown) {
  Connect();
  // A configuration for stream 0 creates the primary stream and one monitor row, which the
  // teardown must remove.
  c->HandleControlRecord(Record(Configuration(0, 1)));
  ASSERT_TRUE(c->hasPrimaryStream());
  ASSERT_EQ(c->MonitorList().rowCount(), 1);
  Q_EMIT c->Transport().ConnectionFailed("Lost.", t->Epoch());
  EXPECT_EQ(c->connectionState(), "disconnected");
  EXPECT_EQ(c->MonitorList().rowCount(), 0);
  EXPECT_FALSE(c->hasPrimaryStream());
  EXPECT_EQ(t->StreamCount(), 0);
  EXPECT_FALSE(t->VideoStartTimerActive());
  EXPECT_EQ(c->sessionSeconds(), 0);
  EXPECT_EQ(c->page(), "hosts");
  EXPECT_EQ(c->connectionStage(), 5);
}

TEST_F(ConnectionFlow, HostReportedEndTextWinsOnceOverTheTransportText) {
  Connect();
  SessionStatusEvent rds{};
  rds.kind = 2;
  rds.detail = 4406;
  // Kind 2 with detail 4406 does not end the session by itself; the text is held for the next
  // disconnect.
  c->HandleControlRecord(Record(rds));
  EXPECT_EQ(c->connectionState(), "connected");
  Q_EMIT c->Transport().Disconnected("Transport lost.", t->Epoch());
  EXPECT_EQ(c->error(), "RDSH error #4406 (INVALID_MONITOR_COUNT)");
  EXPECT_EQ(c->page(), "hosts");
  // With nothing connected a second disconnect leaves the host's text in place.
  Q_EMIT c->Transport().Disconnected("Again.", t->Epoch());  // already disconnected
  EXPECT_EQ(c->error(), "RDSH error #4406 (INVALID_MONITOR_COUNT)");
  Connect();
  // The held text was used once, so after reconnecting the transport's own text is shown.
  Q_EMIT c->Transport().Disconnected("Transport lost.", t->Epoch());
  EXPECT_EQ(c->error(), "Transport lost.");
}

TEST_F(ConnectionFlow, TimeOutsAndRefusedApplicationsAnswer) {
  c->connectHost(0, "alice", "secret", "desktop");
  // The timeouts are fired directly instead of waiting on the real timers.
  t->PreparationTimeout();
  EXPECT_EQ(c->connectionState(), "disconnected");
  EXPECT_FALSE(c->busy());
  EXPECT_TRUE(c->error().startsWith("Connection preparation timed out"));

  Connect();
  t->VideoStartTimeout();
  EXPECT_EQ(c->connectionState(), "disconnected");
  EXPECT_TRUE(c->error().startsWith("The host did not initialize a video stream within 45 seconds."));

  c->connectHost(0, "alice", "secret", "applications");
  Q_EMIT c->Api().NetworkConfigurationLoaded(QJsonObject{});
  Q_EMIT c->Transport().OfferPrepared(QJsonObject{{"type", "offer"}}, t->Epoch());
  // The service answers with a desktop session to an applications request, so the attempt is
  // refused.
  Q_EMIT c->Api().ConnectionOfferCreated(QJsonObject{{"session_mode", "desktop"}});
  EXPECT_EQ(c->connectionState(), "disconnected");
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->error(), "The server does not support Applications sessions. Update the backend and host.");

  Connect("applications");
  EXPECT_EQ(c->page(), "applications");
  // An applications session opens its own page and starts no video start timer.
  EXPECT_FALSE(t->VideoStartTimerActive());
  c->disconnectHost();
  EXPECT_EQ(c->page(), "hosts");
  EXPECT_EQ(c->sessionMode(), "applications");  // kept after disconnecting
}

TEST_F(ConnectionFlow, FailedConnectionRequestsShowTheMappedMessage) {
  c->connectHost(0, "alice", "secret", "desktop");
  // The code is mapped to a message for the connection offer request. For "Load hosts" the same
  // code passes the service's text through unchanged.
  Q_EMIT c->Api().RequestFailed("Create connection offer", "host_offline", "raw");
  EXPECT_EQ(c->connectionState(), "disconnected");
  EXPECT_EQ(c->error(),
            "The host is not connected to Zorvanesse signaling. Start Zorvanesse on the host and try again.");
  EXPECT_TRUE(t->WindowsPassword().isEmpty());
  Q_EMIT c->Api().RequestFailed("Load hosts", "host_offline", "As sent.");
  EXPECT_EQ(c->error(), "As sent.");
}

TEST_F(ConnectionFlow, DisconnectWithNothingConnectedLeavesTheHostPage) {
  c->SetPage("hosts");
  c->SetError("Kept.");
  // Nothing is connected, so the page and the earlier error stay as they were.
  c->disconnectHost();
  EXPECT_EQ(c->page(), "hosts");
  EXPECT_EQ(c->error(), "Kept.");
  EXPECT_FALSE(c->busy());
}

// ---- Control-record dispatch ----------------------------------------------------------

class Dispatch : public ConnectionFlow {
 protected:
  void SetUp() override {
    ConnectionFlow::SetUp();
    // Every dispatch test starts from a connected desktop session.
    Connect();
  }
};

TEST_F(Dispatch, EnvelopeAndLengthChecksDropBadRecords) {
  const QByteArray good = Record(Configuration(0, 1));
  struct Row {
    const char* name;
    QByteArray record;
  };
  // The length must equal fixed plus trailing exactly, so a record one byte too long is refused as
  // well as one a byte short.
  QByteArray longer = good + QByteArray(1, '\0');
  QByteArray shorter = good.left(good.size() - 1);
  QByteArray version = good;
  version[4] = 2;
  QByteArray magic = good;
  magic[1] = 'M';
  // Cut to 80 bytes and declared 80 bytes long. Only byte 8 needs changing because the true size,
  // 92, fits in one byte.
  QByteArray smallFixed = good.left(80);
  smallFixed[8] = 80;  // fixed_size 80: a consistent envelope, too short for its type
  QByteArray tinyFixed = good;
  tinyFixed[8] = 20;
  tinyFixed[9] = 0;
  // The length adds up to the record's 92 bytes, but a fixed part of 20 is smaller than the header
  // itself, which good.left(23) shows is at least 24 bytes.
  tinyFixed[12] = 72;  // 20 + 72 = 92, but fixed_size below a header
  const Row rows[] = {{"one byte more", longer}, {"one byte less", shorter}, {"version 2", version},
                      {"magic", magic},         {"short for type", smallFixed}, {"fixed below header", tinyFixed},
                      {"empty", QByteArray()},  {"header only", good.left(23)}};
  for (const auto& row : rows) {
    c->HandleControlRecord(row.record);
    EXPECT_FALSE(c->hasPrimaryStream()) << row.name;
  }
  // The intact record is accepted, so each row above failed for its own fault and not for the
  // session's state.
  c->HandleControlRecord(good);
  EXPECT_TRUE(c->hasPrimaryStream());
}

TEST_F(Dispatch, StreamConfigurationsChooseThePrimaryAndSetTheFrameBudget) {
  QSignalSpy available(c.get(), &ApplicationController::monitorAvailable);
  QSignalSpy primary(c.get(), &ApplicationController::PrimaryStreamChanged);
  QAbstractItemModelTester tester(qobject_cast<QAbstractItemModel*>(c->monitors()),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  // A rate of 60000/1001 is about 59.94 fps. The fps role reads 59 and the budget is 1000 / 59 ≈
  // 16.949 ms, so the rate is truncated to whole frames before the budget is derived.
  c->HandleControlRecord(Record(Configuration(0, 1, 60000, 1001)));
  EXPECT_TRUE(c->hasPrimaryStream());
  EXPECT_EQ(c->primaryStreamId(), 0u);
  EXPECT_NEAR(c->frameBudgetMs(), 1000.0 / 59, 1e-9);
  EXPECT_EQ(primary.count(), 1);
  // The primary stream is not announced as an added monitor, while stream 2 is. A repeat with the
  // same generation is not announced again.
  EXPECT_EQ(available.count(), 0);
  c->HandleControlRecord(Record(Configuration(2, 1)));
  EXPECT_EQ(available.count(), 1);
  c->HandleControlRecord(Record(Configuration(2, 1)));
  EXPECT_EQ(available.count(), 1);
  EXPECT_EQ(c->primaryStreamId(), 0u);
  // One row per stream, in the order they appeared, read through the roles QML uses.
  ASSERT_EQ(c->MonitorList().rowCount(), 2);
  EXPECT_EQ(MonitorRole(*c, 0, "streamId").toULongLong(), 0u);
  EXPECT_EQ(MonitorRole(*c, 0, "fps").toInt(), 59);
  EXPECT_TRUE(MonitorRole(*c, 0, "primary").toBool());
  EXPECT_EQ(MonitorRole(*c, 1, "streamId").toULongLong(), 2u);
  EXPECT_FALSE(MonitorRole(*c, 1, "primary").toBool());
  auto moved = Configuration(2, 1);
  moved.configuration.desktop_x = 1920;
  // A new configuration for a listed stream updates its row in place.
  c->HandleControlRecord(Record(moved));
  EXPECT_EQ(MonitorRole(*c, 1, "desktopX").toInt(), 1920);
  // Invalid ones change nothing.
  auto bad = Configuration(1, 1);
  bad.configuration.width = 63;
  c->HandleControlRecord(Record(bad));
  auto pixels = Configuration(1, 1);
  pixels.configuration.codec = 4;
  c->HandleControlRecord(Record(pixels));
  auto zero = Configuration(1, 1, 0, 0);
  c->HandleControlRecord(Record(zero));
  EXPECT_EQ(t->StreamCount(), 2);
  EXPECT_EQ(c->MonitorList().rowCount(), 2);
  c->disconnectHost();
  EXPECT_EQ(c->MonitorList().rowCount(), 0);
}

TEST_F(Dispatch, FourListedDisplaysRefuseAnother) {
  for (std::uint32_t stream = 0; stream < 4; ++stream) c->HandleControlRecord(Record(Configuration(stream, 1)));
  ASSERT_EQ(c->MonitorList().rowCount(), 4);
  // Four rows already fill the limit, so the request is refused before anything is sent and no
  // creation is left pending.
  EXPECT_FALSE(c->createMonitor(1920, 1080, 60, 1, 0, 0, false, 0));
  EXPECT_EQ(c->error(), "Connect to a host and keep at most four displays, including the primary display.");
  EXPECT_FALSE(c->monitorCreationPending());
}

// A host may announce any number of streams: a desktop session takes its four monitors
// (streams 0 to 3), an applications session also its window streams up to 31; the rest
// are refused, logged once and counted.
TEST_F(ConnectionFlow, StreamConfigurationsBeyondTheStreamIdRangeAreRefused) {
  struct Row {
    const char* mode;
    std::uint32_t configured;  // streams 0 .. configured - 1 are taken
  } rows[] = {{"desktop", 4}, {"applications", 32}};
  for (const Row& row : rows) {
    Connect(row.mode);
    QSignalSpy available(c.get(), &ApplicationController::monitorAvailable);
    // Worked counts. Desktop takes streams 0 to 3 and refuses 36, announcing monitors 1 to 3, so 3
    // signals. Applications gets codec 4 from stream 4 on and takes 0 to 31, refusing 8 and
    // announcing 28 window streams.
    constexpr std::uint32_t kAnnounced = 40;
    for (std::uint32_t stream = 0; stream < kAnnounced; ++stream) {
      auto event = Configuration(stream, 1);
      event.configuration.codec = stream >= 4 && row.configured > 4 ? 4 : 1;
      c->HandleControlRecord(Record(event));
    }
    EXPECT_EQ(t->StreamCount(), int(row.configured)) << row.mode;
    EXPECT_EQ(t->RefusedStreamConfigurations(), kAnnounced - row.configured) << row.mode;
    // Only window streams are listed in an applications session; monitors 1 to 3 in a desktop one.
    EXPECT_EQ(available.count(), int(row.configured) - 4 + (row.configured == 4 ? 3 : 0)) << row.mode;
    c->disconnectHost();
    // The refused count is reset when the session ends.
    EXPECT_EQ(t->RefusedStreamConfigurations(), 0u) << row.mode;
  }
}

// Cursor and encoder records of a stream the host never configured leave no state behind.
TEST_F(Dispatch, RecordsOfUnconfiguredStreamsAreDroppedAndCounted) {
  c->HandleControlRecord(Record(Configuration(0, 1)));
  CursorStateEvent cursor{};
  cursor.width = cursor.height = 2;
  cursor.pitch = 8;
  cursor.shape_type = 1;
  cursor.visible = 1;
  cursor.shape_size = 16;
  EncoderControlEvent encoder{};
  for (std::uint32_t stream : {1u, 3u, 7u, 1000u, 0xFFFFFFFFu}) {
    cursor.stream_id = stream;
    // A 2×2 cursor with pitch 8 needs 16 shape bytes, declared as trailing and appended after the
    // fixed part.
    c->HandleControlRecord(Record(cursor, 16) + QByteArray(16, char(0x80)));
    encoder.stream_id = stream;
    c->HandleControlRecord(Record(encoder));
    EXPECT_FALSE(t->HasCursorImage(stream)) << stream;
    EXPECT_EQ(t->CursorVisible(stream), std::nullopt) << stream;
  }
  EXPECT_EQ(t->EncoderControls(), 0);
  // Five unconfigured streams, each sent one cursor and one encoder record, make 10 dropped
  // records.
  EXPECT_EQ(t->UnconfiguredStreamRecords(), 10u);
  // The configured stream keeps both.
  cursor.stream_id = 0;
  c->HandleControlRecord(Record(cursor, 16) + QByteArray(16, char(0x80)));
  encoder.stream_id = 0;
  c->HandleControlRecord(Record(encoder));
  EXPECT_TRUE(t->HasCursorImage(0));
  EXPECT_EQ(t->EncoderControls(), 1);
  EXPECT_EQ(t->UnconfiguredStreamRecords(), 10u);
}

TEST_F(ConnectionFlow, ApplicationsSessionMirrorsTheClientDisplays) {
  rail::ClientDisplays* displays = c->ClientDisplays();
  ASSERT_NE(displays, nullptr);
  EXPECT_FALSE(displays->active);
  Connect("applications");
  ASSERT_EQ(c->connectionState(), "connected");
  // The mirror of client displays is active only while an applications session is connected.
  EXPECT_TRUE(displays->active);
  // A host monitor is handed to the mirror, kept, and not listed.
  c->HandleControlRecord(Record(Configuration(1, 1)));
  // The host monitor is handed to the mirror and its configuration is stored, but no monitor row
  // is made.
  EXPECT_EQ(displays->HostMonitors().count(1), 1u);
  EXPECT_NE(c->StreamConfiguration(1), nullptr);
  EXPECT_EQ(c->MonitorList().rowCount(), 0);
  c->disconnectHost();
  EXPECT_FALSE(displays->active);
  EXPECT_TRUE(displays->HostMonitors().empty());
}

TEST_F(ConnectionFlow, PreferencesBehindTheProperties) {
  QSignalSpy autoResolution(c.get(), &ApplicationController::AutoResolutionChanged);
  QSignalSpy audio(c.get(), &ApplicationController::AudioSettingsChanged);
  c->setAutoResolution(true);
  // Setting the same value twice signals only once.
  c->setAutoResolution(true);
  EXPECT_TRUE(c->autoResolution());
  EXPECT_EQ(autoResolution.count(), 1);
  EXPECT_EQ(c->notifications().last().toMap()["message"].toString(), "Automatic resolution enabled.");
  // The volume is clamped to 1.0 and signals once.
  c->setOutputVolume(1.5);
  EXPECT_EQ(c->outputVolume(), 1.0);
  EXPECT_EQ(audio.count(), 1);
  c->setOutputDevice("bm8tc3VjaC1kZXZpY2U=");  // not a device of this system
  EXPECT_EQ(c->outputDevice(), "");
  EXPECT_EQ(c->error(), "The selected audio output is no longer available. Choose another device.");
}

TEST_F(Dispatch, MonitorResults) {
  QSignalSpy creations(c.get(), &ApplicationController::MonitorCreationChanged);
  QSignalSpy removed(c.get(), &ApplicationController::monitorRemoved);
  CreateMonitorResult create{};
  create.request_id = 9;
  create.status = 1816;
  // A result whose request id is not pending is ignored.
  c->HandleControlRecord(Record(create));  // unknown id: nothing
  EXPECT_EQ(creations.count(), 0);
  t->AddPendingCreation(9);
  // With request 9 pending, status 1816 produces the host-limits text.
  c->HandleControlRecord(Record(create));
  EXPECT_EQ(creations.count(), 1);
  EXPECT_TRUE(c->error().startsWith("This display exceeds the host's configured or account limits."));

  c->HandleControlRecord(Record(Configuration(0, 1)));
  c->HandleControlRecord(Record(Configuration(2, 1)));
  c->HandleControlRecord(Record(Configuration(3, 1)));
  MonitorResult result{};
  result.request_id = 11;
  result.status = 87;
  result.stream_id = 2;
  t->AddPendingRemoval(11, 2, "Display removed.");
  // A nonzero status is rejected with the status number in the text, and stream 2 stays, leaving
  // three streams.
  c->HandleControlRecord(Record(result));
  EXPECT_EQ(c->error(), "The host rejected the display operation (status 87).");
  EXPECT_EQ(t->StreamCount(), 3);
  // An accepted answer to the removal of stream 3 that names stream 2 releases neither.
  result.request_id = 13;
  result.status = 0;
  t->AddPendingRemoval(13, 3, "Display removed.");
  // Request 13 removes stream 3 but the answer names stream 2, so neither stream is released.
  c->HandleControlRecord(Record(result));
  EXPECT_EQ(removed.count(), 0);
  EXPECT_EQ(t->StreamCount(), 3);
  EXPECT_NE(c->MonitorList().Find(2), nullptr);
  result.stream_id = 3;
  // The mismatched answer already used up request 13, so a correct answer afterwards changes
  // nothing.
  c->HandleControlRecord(Record(result));
  EXPECT_EQ(removed.count(), 0) << "the request was answered already";
  EXPECT_EQ(t->StreamCount(), 3);
  result.request_id = 12;
  result.stream_id = 2;
  t->AddPendingRemoval(12, 2, "Display removed.");
  // Request and stream now match: stream 2 is removed from the streams and the rows, and the text
  // given with the pending removal is shown.
  c->HandleControlRecord(Record(result));
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][0].toULongLong(), 2u);
  EXPECT_EQ(t->StreamCount(), 2);
  ASSERT_EQ(c->MonitorList().rowCount(), 2);
  EXPECT_EQ(c->MonitorList().Find(2), nullptr);
  EXPECT_EQ(c->notifications().last().toMap()["message"].toString(), "Display removed.");
}

// Every moveMonitor call gets exactly one outcome of its own, whatever else fails.
TEST_F(Dispatch, MovesReportTheirOwnOutcome) {
  QSignalSpy moves(c.get(), &ApplicationController::monitorMoveFinished);
  QSignalSpy configurations(c.get(), &ApplicationController::monitorConfigurationFinished);
  auto last = [&] { return std::make_pair(moves.last()[0].toULongLong(), moves.last()[1].toBool()); };
  // No configuration for the stream: nothing is sent, the outcome comes at once.
  c->moveMonitor(4, 10, 20);
  ASSERT_EQ(moves.count(), 1);
  EXPECT_EQ(last(), std::make_pair(qulonglong(4), false));
  // The transport is not up here: the move cannot be sent.
  c->HandleControlRecord(Record(Configuration(0, 1)));
  c->HandleControlRecord(Record(Configuration(2, 1)));
  // The FakeSession's transport is not up, so the send fails and the move reports false with the
  // send error.
  c->moveMonitor(2, 1920, 0);
  ASSERT_EQ(moves.count(), 2);
  EXPECT_EQ(last(), std::make_pair(qulonglong(2), false));
  EXPECT_EQ(c->error(), "Could not send the display operation. Check the connection and try again.");

  // Answers to sent moves: accepted, rejected, an unrelated request, a time-out.
  MonitorResult result{};
  result.stream_id = 2;
  t->AddPendingMove(21, 2);
  result.request_id = 21;
  // Status is still zero, so the move is accepted and reported true.
  c->HandleControlRecord(Record(result));
  ASSERT_EQ(moves.count(), 3);
  EXPECT_EQ(last(), std::make_pair(qulonglong(2), true));
  EXPECT_EQ(c->notifications().last().toMap()["message"].toString(), "Display arrangement updated.");
  t->AddPendingMove(22, 2);
  result.request_id = 22;
  result.status = 5;
  c->HandleControlRecord(Record(result));
  ASSERT_EQ(moves.count(), 4);
  EXPECT_EQ(last(), std::make_pair(qulonglong(2), false));
  t->AddPendingRemoval(23, 2, "Display removed.");
  result.request_id = 23;
  // An answer to a pending removal must not be taken as a move's outcome.
  c->HandleControlRecord(Record(result));
  EXPECT_EQ(moves.count(), 4) << "another display operation's answer";
  t->AddPendingMove(24, 2);
  // The timeout ends the move with false and the confirmation error.
  t->DisplayOperationTimedOut(24);
  ASSERT_EQ(moves.count(), 5);
  EXPECT_EQ(last(), std::make_pair(qulonglong(2), false));
  EXPECT_EQ(c->error(), "The host did not confirm the display operation. Check the connection and retry.");
  // A second timeout for the same request finds nothing pending and adds no outcome.
  t->DisplayOperationTimedOut(24);
  EXPECT_EQ(moves.count(), 5) << "one outcome per move";
  EXPECT_EQ(configurations.count(), 0) << "moves are not reconfigurations";
}

TEST_F(Dispatch, CursorShapesAreCheckedAndVisibilityAlwaysApplies) {
  for (std::uint32_t stream = 0; stream < 4; ++stream) c->HandleControlRecord(Record(Configuration(stream, 1)));
  struct Row {
    const char* name;
    std::uint32_t stream;
    std::uint16_t width, pitch;
    std::uint8_t type;
    bool shape;
  } rows[] = {{"good", 0, 2, 8, 1, true},        {"width 513", 1, 513, 4 * 513, 1, false},
              {"short pitch", 2, 2, 7, 1, false}, {"type 0", 3, 2, 8, 0, false},
              {"masked", 1, 2, 8, 2, true}};
  for (const auto& row : rows) {
    const std::uint32_t stream = row.stream;
    CursorStateEvent cursor{};
    cursor.stream_id = stream;
    cursor.width = row.width;
    cursor.height = 2;
    cursor.pitch = row.pitch;
    cursor.shape_type = row.type;
    cursor.visible = 0;
    // Each shape is pitch × height bytes, for example 8 × 2 = 16 for the good row. The width-513
    // row still gets a full 4 × 513 pitch, so only its width is refused.
    const std::uint32_t shapeBytes = std::uint32_t(row.pitch) * 2;
    cursor.shape_size = shapeBytes;
    QByteArray record = Record(cursor, shapeBytes) + QByteArray(shapeBytes, char(0x80));
    c->HandleControlRecord(record);
    EXPECT_EQ(t->HasCursorImage(stream), row.shape) << row.name;
    // Visibility is applied on every row, whether or not the shape was taken.
    EXPECT_EQ(t->CursorVisible(stream), std::optional<bool>(false)) << row.name;
  }
  // A shape longer than the record is refused, visibility still applied.
  CursorStateEvent cursor{};
  cursor.stream_id = 2;
  cursor.width = cursor.height = 2;
  cursor.pitch = 8;
  cursor.shape_type = 1;
  cursor.visible = 1;
  // 64 shape bytes are declared but only 16 trailing bytes follow, so the shape is refused while
  // visibility is still set.
  cursor.shape_size = 64;
  c->HandleControlRecord(Record(cursor, 16) + QByteArray(16, '\0'));
  EXPECT_FALSE(t->HasCursorImage(2));
  EXPECT_EQ(t->CursorVisible(2), std::optional<bool>(true));
}

TEST_F(Dispatch, SessionStatusEndsTheSessionWithItsText) {
  struct Row {
    std::uint16_t kind;
    std::uint32_t detail, code;
    const char* error;
    bool ends;
  } rows[] = {
      {4, 5, 0x887A0005,
       "The host could not capture or encode the window image. Reconnect to the host. (Stream 5, error 0x887a0005)",
       true},
      {3, 0, 0x8007052E, "Windows rejected the username or password. (Error 0x8007052e)", true},
      {1, 0, 0x800705B4, "The allowed session duration has expired. Reconnect to start a new connection.", true},
      {9, 0, 0, "", false},
  };
  for (const auto& row : rows) {
    c->SetError({});
    // Rows that end the session leave it disconnected, so the next row reconnects first.
    if (!c->connectionState().startsWith("connected")) Connect();
    SessionStatusEvent status{};
    status.kind = row.kind;
    status.detail = row.detail;
    status.error_code = row.code;
    // Kinds 4, 3 and 1 with a code end the session with their own text, and the code is shown in
    // lower-case hex. Kind 9 changes nothing and keeps the session.
    c->HandleControlRecord(Record(status));
    EXPECT_EQ(c->error(), row.error) << row.kind;
    EXPECT_EQ(c->connectionState() == "disconnected", row.ends) << row.kind;
  }
  // Ended without a text in a desktop session: an info toast only.
  Connect();
  SessionStatusEvent ended{};
  ended.kind = 1;
  c->SetError({});
  // Kind 1 without an error code ends the session but leaves the error empty, adding only an info
  // notification.
  c->HandleControlRecord(Record(ended));
  EXPECT_EQ(c->error(), "");
  EXPECT_EQ(c->notifications().last().toMap()["message"].toString(), "The Windows session has ended.");
  // After the teardown further status records are ignored.
  SessionStatusEvent late{};
  late.kind = 4;
  c->HandleControlRecord(Record(late));
  EXPECT_EQ(c->error(), "");
}

TEST_F(Dispatch, EncoderControlIsKeptPerStreamAndOtherTypesAreIgnored) {
  // The overlay's discard rows: the client's 18 reasons, then 13 host rows per stream.
  EXPECT_EQ(c->frameDiscardMetrics().size(), 18);
  c->HandleControlRecord(Record(Configuration(3, 1)));
  EncoderControlEvent encoder{};
  encoder.stream_id = 3;
  c->HandleControlRecord(Record(encoder));
  EXPECT_EQ(t->EncoderControls(), 1);
  // One encoder control for stream 3 adds that stream's 13 host rows to the client's 18, which
  // makes 31.
  EXPECT_EQ(c->frameDiscardMetrics().size(), 31);
  // One byte short and declared that long, so the envelope is consistent but too short for the
  // type, and the count stays at 1.
  QByteArray truncated = Record(encoder).left(195);
  truncated[8] = char(195 & 0xff);
  c->HandleControlRecord(truncated);
  EXPECT_EQ(t->EncoderControls(), 1);
  RequestIdrFrame idr{};  // a type the client only sends
  // A type the client only sends is ignored without harming the session.
  c->HandleControlRecord(Record(idr));
  EXPECT_EQ(c->connectionState(), "connected");
  c->disconnectHost();
  // Ending the session drops the host rows and leaves the client's 18.
  EXPECT_EQ(c->frameDiscardMetrics().size(), 18);
  EXPECT_TRUE(c->fecRepair().contains("idr"));
}

TEST_F(Dispatch, ApplicationPointerPicksTheNearestMonitor) {
  c->disconnectHost();
  Connect("applications");
  // Applications session: host monitors are stored, not listed.
  auto left = Configuration(0, 1);
  left.configuration.desktop_x = 0;
  auto right = Configuration(1, 1);
  right.configuration.desktop_x = 1920;
  c->HandleControlRecord(Record(left));
  c->HandleControlRecord(Record(right));
  // The point (-50, 10) lies left of both monitors, so it goes to the nearer one, stream 0, and
  // keeps x = -50 without clamping.
  t->SendApplicationPointer(QPointF(-50, 10));
  ASSERT_TRUE(t->LastApplicationPointer().has_value());
  EXPECT_EQ(t->LastApplicationPointer()->stream, 0u);
  EXPECT_DOUBLE_EQ(t->LastApplicationPointer()->x, -50);
  EXPECT_DOUBLE_EQ(t->LastApplicationPointer()->width, 1919);
  t->SendApplicationPointer(QPointF(2000, 10));
  EXPECT_EQ(t->LastApplicationPointer()->stream, 1u);
  // The point (2000, 10) falls on the right monitor: 2000 - 1920 = 80.
  EXPECT_DOUBLE_EQ(t->LastApplicationPointer()->x, 80);
}

TEST_F(ConnectionFlow, HiddenHostCursorMakesTheChosenPointerStreamRelative) {
  // An applications session: the host hides its cursor on monitor 1; once the pointer is on
  // that monitor (App.input.selectPointerStream), the input service goes relative, and the
  // session's end leaves relative mode again.
  Connect("applications");
  c->HandleControlRecord(Record(Configuration(1, 1)));  // the host's monitor 1
  CursorStateEvent cursor{};
  cursor.stream_id = 1;
  cursor.generation = 3;
  cursor.sequence = 1;
  cursor.visible = 0;
  c->HandleControlRecord(Record(cursor));
  QObject* input = c->input();
  EXPECT_FALSE(input->property("relativeMode").toBool());
  // Relative mode starts only once the chosen pointer stream is the one whose host cursor is
  // hidden.
  ASSERT_TRUE(QMetaObject::invokeMethod(input, "selectPointerStream", Q_ARG(qulonglong, 1)));
  EXPECT_TRUE(input->property("relativeMode").toBool());
  // The cursor shown again: absolute.
  cursor.sequence = 2;
  cursor.visible = 1;
  // Each record carries a higher sequence than the last, so each change is applied.
  c->HandleControlRecord(Record(cursor));
  EXPECT_FALSE(input->property("relativeMode").toBool());
  cursor.sequence = 3;
  cursor.visible = 0;
  c->HandleControlRecord(Record(cursor));
  EXPECT_TRUE(input->property("relativeMode").toBool());
  c->disconnectHost();
  // The session's end leaves relative mode and clears the chosen stream.
  EXPECT_FALSE(input->property("relativeMode").toBool());
  EXPECT_FALSE(c->Input().selectedPointerStream().has_value());
}

TEST_F(Dispatch, AudioRecordsReachThePlayerAndTheMicrophone) {
  using State = media::AudioPlayer::PlaybackState;
  media::MicrophoneCapture& microphone = c->Microphone();
  // Reads the microphone's state on its own thread and waits for the result. A blocking queued
  // call works here only because that thread is not the test's own.
  const auto onCaptureThread = [&](auto read) {
    decltype(read()) value{};
    QMetaObject::invokeMethod(
        &microphone, [&] { value = read(); }, Qt::BlockingQueuedConnection);
    return value;
  };
  AudioStreamConfigurationEvent audio{};
  audio.flags = 1;
  audio.value_2 = 3;      // playback stream
  audio.value_3 = 7;      // playback generation
  audio.value_4 = 2;      // microphone stream
  audio.value_5 = 5;      // microphone generation
  audio.value_7 = 0x02;   // the host wants the microphone
  audio.value_8 = 80000;  // playback buffer, microseconds
  audio.playback_format.frame_duration_us = 20000;
  audio.microphone_format.sample_rate = 16000;
  audio.microphone_format.channels = 1;
  const quint64 serial = c->AudioPlayback().RequestSerial();
  c->HandleControlRecord(Record(audio));
  // A playback request is made, seen as a higher request serial.
  EXPECT_GT(c->AudioPlayback().RequestSerial(), serial);
  EXPECT_NE(c->AudioPlayback().State(), State::Stopped);
  EXPECT_EQ(onCaptureThread([&] { return microphone.StreamId(); }), 2u);
  EXPECT_EQ(onCaptureThread([&] { return microphone.Generation(); }), 5u);
  EXPECT_TRUE(onCaptureThread([&] { return microphone.Requested(); }));
  EXPECT_EQ(onCaptureThread([&] { return microphone.TargetFormat().sample_rate; }), 16000u);

  // A microphone state names the stream and generation it belongs to.
  MicrophoneStateEvent state{};
  state.value_1 = 9;
  state.value_2 = 11;
  state.value_3 = 1;
  state.format.sample_rate = 48000;
  // The stream, generation and format from the state record replace those from the configuration.
  c->HandleControlRecord(Record(state));
  EXPECT_EQ(onCaptureThread([&] { return microphone.StreamId(); }), 9u);
  EXPECT_EQ(onCaptureThread([&] { return microphone.Generation(); }), 11u);
  EXPECT_EQ(onCaptureThread([&] { return microphone.TargetFormat().sample_rate; }), 48000u);

  // Playback switched off by the host stops the player; so does a connection that fails
  // while connected (it runs the whole teardown).
  audio.flags = 0;
  // Clearing the flags stops playback, and setting them again restarts it.
  c->HandleControlRecord(Record(audio));
  EXPECT_EQ(c->AudioPlayback().State(), State::Stopped);
  audio.flags = 1;
  c->HandleControlRecord(Record(audio));
  EXPECT_NE(c->AudioPlayback().State(), State::Stopped);
  // A failure while connected runs the whole teardown, stopping both playback and capture.
  Q_EMIT c->Transport().ConnectionFailed("Lost.", t->Epoch());
  EXPECT_EQ(c->connectionState(), "disconnected");
  EXPECT_EQ(c->AudioPlayback().State(), State::Stopped);
  EXPECT_FALSE(onCaptureThread([&] { return microphone.Capturing(); }));
}

// ---- Records the controller builds ------------------------------------------------------

TEST(BuiltRecords, AudioControlAndDisplayRequests) {
  const QByteArray audio = BuildAudioControl(7, 3, true);
  // The built record is 88 bytes, and its header carries the given sequence 7 and request id 3.
  ASSERT_EQ(audio.size(), 88);
  const auto a = ReadRecordAs<AudioControlRequest>(audio);
  EXPECT_EQ(a.header.magic, kRecordMagic);
  EXPECT_EQ(a.header.flags, 2);
  EXPECT_EQ(a.header.fixed_size, 88);
  EXPECT_EQ(a.header.sequence, 7u);
  EXPECT_EQ(a.request_id, 3u);
  EXPECT_EQ(a.flags, 0x0Bu);
  EXPECT_EQ(a.value_3, 40000u);
  EXPECT_EQ(a.microphone_format.channels, 1);
  EXPECT_EQ(a.microphone_format.bitrate, 64000u);
  EXPECT_EQ(a.playback_format.bitrate, 128000u);

  const auto create = ReadRecordAs<CreateMonitorRequest>(BuildCreateMonitor(1, 2, {100, 100, 500, 9, 7, 5, true, 500}, 1920));
  // The requested 100×100 size and the two 500 values come back as 640×480, a numerator of 240 and
  // 160000000 bps.
  EXPECT_EQ(create.configuration.width, 640u);
  EXPECT_EQ(create.configuration.height, 480u);
  EXPECT_EQ(create.configuration.frame_rate_numerator, 240u);
  EXPECT_EQ(create.configuration.bitrate_bps, 160000000u);
  EXPECT_EQ(create.configuration.codec, 2);
  EXPECT_EQ(create.configuration.quality, 2);
  EXPECT_EQ(create.configuration.chroma, 1);
  EXPECT_EQ(create.configuration.bit_depth, 10);
  EXPECT_EQ(create.configuration.desktop_x, 1920);
  EXPECT_EQ(create.configuration.value_17, 1u);

  struct Row {
    int mbps;
    std::uint32_t mask, bitrate;
  } rows[] = {{-1, 0xD93, 0}, {0, 0xDD3, 0}, {50, 0xDD3, 50000000}};
  for (const auto& row : rows) {
    const auto r = ReadRecordAs<ReconfigureMonitorRequest>(
        BuildReconfigureMonitor(1, 2, 3, {1280, 720, 60, 1, 0, 0, false, row.mbps}));
    EXPECT_EQ(r.change_mask, row.mask);
    EXPECT_EQ(r.configuration.bitrate_bps, row.bitrate);
  }
  // A reason without a text gives an empty string, while an unknown one gives the number with
  // UNKNOWN.
  EXPECT_EQ(RdshReasonText(12), "");
  EXPECT_EQ(RdshReasonText(8), "RDSH error #8 (UNKNOWN)");
}

// ---- A stalled GUI thread -------------------------------------------------------------

// The guard gives the capture back from its own thread once the heartbeat has stopped,
// once, and takes it back at the next heartbeat; a release that held nothing restores
// nothing.
TEST(GuiStallGuard, AStalledGuiThreadGivesBackTheCaptureUntilItRunsAgain) {
  for (const bool held : {true, false}) {
    // The release runs on the guard's thread, so its counter is atomic. The restore runs inside
    // Heartbeat on this thread, so a plain int is enough.
    std::atomic<int> released{0};
    int restored = 0;
    GuiStallGuard guard({[&] { return ++released, held; }, [&] { ++restored; }}, 200, 10);
    guard.Heartbeat();
    // This thread stalls: it beats no more until the guard has acted, and it acts once.
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return released.load() == 1; }));
    // No second release comes within 300 ms, so a stall is acted on only once.
    EXPECT_FALSE(zorvan::test::WaitFor([&] { return released.load() > 1; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(restored, 0);
    guard.Heartbeat();
    // The next heartbeat restores only what a release reported holding.
    EXPECT_EQ(restored, held ? 1 : 0);
  }
}

// ---- Shutdown ---------------------------------------------------------------------------

TEST(ControllerShutdown, ABlockedKeyringCallDoesNotHangTheExit) {
  auto store = std::make_shared<testing::MemorySecretStore>();
  auto c = MakeController(store, 300);
  // Closing the gate makes the store's calls block, so the start-up load on the platform thread
  // hangs.
  store->CloseGate();
  c->Start();
  ASSERT_TRUE(zorvan::test::WaitFor([&] { return store->Waiting() == 1; }))
      << "the start-up load did not reach the store";
  QElapsedTimer timer;
  timer.start();
  // The 300 ms join timeout lets destruction give up on the blocked thread, well within 5 seconds,
  // and list it as abandoned.
  c.reset();
  EXPECT_LT(timer.elapsed(), 5000);
  EXPECT_TRUE(ApplicationController::AbandonedThreadsForTesting().contains("Zorvanesse platform operations"));
  store->OpenGate();  // the abandoned thread finishes its call and ends
}

// A capture thread that does not stop in time is left behind, but the transport is
// destroyed: what the capture still runs afterwards must not reach it.
TEST(ControllerShutdown, AnAbandonedMicrophoneThreadNeverReachesTheDestroyedTransport) {
  auto c = MakeController(std::make_shared<testing::MemorySecretStore>(), 300);
  QThread* captureThread = c->Microphone().thread();
  std::atomic<bool> held{false}, release{false};
  // Holds the capture thread busy so that it cannot stop within the join timeout.
  QMetaObject::invokeMethod(
      &c->Microphone(),
      [&] {
        held = true;
        while (!release) QThread::msleep(1);
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(zorvan::test::WaitFor([&] { return held.load(); }));
  // The enable call is queued behind the hold and runs after the controller is gone.
  c->Microphone().SetEnabled(true);  // queued behind the hold: asks whether the transport is connected
  c.reset();
  EXPECT_TRUE(ApplicationController::AbandonedThreadsForTesting().contains("Zorvanesse microphone capture"));
  release = true;
  // Once released, the abandoned thread must run its queued work and finish without touching the
  // destroyed transport.
  EXPECT_TRUE(zorvan::test::WaitFor([&] { return captureThread->isFinished(); }));
}

TEST(ControllerShutdown, AQueuedSaveCompletesBeforeTheThreadStops) {
  auto store = std::make_shared<testing::MemorySecretStore>();
  auto c = MakeController(store);
  Q_EMIT c->Api().Authenticated("access", "refresh-token", QDateTime(), QJsonObject{});
  // The save queued by the sign-in must complete during destruction, so the store holds the
  // refresh token afterwards.
  c.reset();
  EXPECT_EQ(store->Load(), "refresh-token");
}

}  // namespace
}  // namespace zorvanesse::app
