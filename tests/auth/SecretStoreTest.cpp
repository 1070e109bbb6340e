// The credential store on the Secret Service of the test services' keyring: round trip
// of the token's exact bytes, the 2560-byte limit, "nothing to delete", the lite
// edition's target; a machine without a keyring (a child process on a dead session bus):
// every call fails cleanly and nothing is written anywhere in the clear. The saved
// sign-in: store calls on the platform thread, stale results dropped.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "auth/SavedSession.h"
#include "auth/SecretStore.h"
#include "support/MemorySecretStore.h"
#include "support/TestRunner.h"

namespace zorvanesse::auth {
namespace {

constexpr int kWaitMs = 30000;
constexpr const char* kChildVariable = "ZV_SECRET_STORE_CHILD";
const QByteArray kChildToken = "child-refresh-token-5f2c";

bool WaitFor(QSignalSpy& spy, int count = 1) {
  while (spy.count() < count) {
    if (!spy.wait(kWaitMs)) return spy.count() >= count;
  }
  return true;
}

// A named platform-operations thread with its worker, as the controller makes it.
class PlatformThread {
 public:
  PlatformThread() {
    thread_.setObjectName(QStringLiteral("Zorvanesse platform operations"));
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
  }
  ~PlatformThread() {
    thread_.quit();
    thread_.wait();
  }
  QObject* Worker() const { return worker_; }
  QThread* Thread() { return &thread_; }

 private:
  QThread thread_;
  QObject* worker_ = nullptr;
};

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        << "needs the session bus and unlocked keyring of scripts/with-test-services";
    QCoreApplication::setApplicationName(QStringLiteral("Zorvanesse Desktop"));
    store = CreateSecretStore();
    ASSERT_TRUE(store->Clear());
  }
  void TearDown() override {
    QCoreApplication::setApplicationName(QStringLiteral("Zorvanesse Desktop"));
    if (store) store->Clear();
  }
  std::unique_ptr<SecretStore> store;
};

TEST_F(SecretStoreTest, KeepsTheTokensExactBytes) {
  EXPECT_TRUE(store->Load().isEmpty());
  EXPECT_TRUE(store->Clear());  // nothing to delete
  const QByteArray token = QByteArray("tok\0en-\xc3\xa9", 10);
  ASSERT_TRUE(store->Save(token));
  EXPECT_EQ(store->Load(), token);
  ASSERT_TRUE(store->Save("second"));  // replaces
  EXPECT_EQ(store->Load(), "second");
  EXPECT_TRUE(store->Clear());
  EXPECT_TRUE(store->Load().isEmpty());
}

TEST_F(SecretStoreTest, HoldsAtMost2560Bytes) {
  const QByteArray longest(kMaxSecretBytes, 'x');
  ASSERT_TRUE(store->Save(longest));
  EXPECT_EQ(store->Load(), longest);
  EXPECT_FALSE(store->Save(QByteArray(kMaxSecretBytes + 1, 'y')));
  EXPECT_FALSE(store->Save({}));
  EXPECT_EQ(store->Load(), longest);  // a refused save leaves the stored one
}

TEST_F(SecretStoreTest, TheLiteEditionUsesItsOwnTarget) {
  const struct { const char* name; bool lite; } names[] = {
      {"Zorvanesse Desktop", false}, {"ZV lite", true}, {"Zorvaesse Apps", true},
      {"zv lite", false}, {"Zorvanesse Apps", false}};
  for (const auto& row : names) {
    QCoreApplication::setApplicationName(QString::fromLatin1(row.name));
    EXPECT_EQ(IsLiteEdition(), row.lite) << row.name;
  }
  QCoreApplication::setApplicationName(QStringLiteral("ZV lite"));
  EXPECT_EQ(SecretTarget(), "Zorvanesse/Lite/RefreshToken");
  ASSERT_TRUE(store->Save("lite-token"));
  // Found by the schema's attributes with the desktop's own tool.
  QProcess lookup;
  lookup.start(QStringLiteral("secret-tool"),
               {"lookup", "target", "Zorvanesse/Lite/RefreshToken", "user", "Zorvanesse user session"});
  ASSERT_TRUE(lookup.waitForFinished(kWaitMs));
  EXPECT_EQ(lookup.readAllStandardOutput(), "lite-token");
  QCoreApplication::setApplicationName(QStringLiteral("Zorvanesse Desktop"));
  EXPECT_EQ(SecretTarget(), "Zorvanesse/Desktop/RefreshToken");
  EXPECT_TRUE(store->Load().isEmpty());
  QCoreApplication::setApplicationName(QStringLiteral("ZV lite"));
  EXPECT_TRUE(store->Clear());
}

TEST_F(SecretStoreTest, SavedSessionRunsTheStoreOnThePlatformThread) {
  PlatformThread platform;
  SavedSession saved(*store, platform.Worker());
  QSignalSpy loaded(&saved, &SavedSession::Loaded);
  QSignalSpy failed(&saved, &SavedSession::SaveFailed);
  saved.Save("kept");
  const quint64 generation = saved.Load();
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_EQ(loaded.at(0).at(0).toULongLong(), generation);
  EXPECT_EQ(loaded.at(0).at(1).toByteArray(), "kept");
  // Too long to store: the failure is reported, the session itself is not touched.
  const quint64 refused = saved.Save(QByteArray(kMaxSecretBytes + 1, 't'));
  ASSERT_TRUE(WaitFor(failed));
  EXPECT_EQ(failed.at(0).at(0).toULongLong(), refused);
}

// No usable Secret Service: none on the session bus, or a locked keyring whose unlock
// prompt is refused. Sign-in state cannot be kept, each call says so, and nothing lands
// in a file in the clear. Each case runs in a child process, since libsecret binds to
// the session bus once per process.
TEST(SecretStoreWithoutKeyringTest, FailsCleanlyAndWritesNothing) {
  const struct { const char* mode; bool locked; } cases[] = {{"absent", false}, {"locked", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildVariable, c.mode);
    environment.insert("HOME", home.path());
    environment.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
    QProcess child;
    if (c.locked) {
      child.setProgram(QStringLiteral(ZV_LOCKED_KEYRING_SCRIPT));
      child.setArguments({QCoreApplication::applicationFilePath()});
    } else {
      environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
      child.setProgram(QCoreApplication::applicationFilePath());
    }
    child.setProcessEnvironment(environment);
    child.start();
    ASSERT_TRUE(child.waitForFinished(kWaitMs * 2));
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains(kChildToken));
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile file(files.next());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_FALSE(file.readAll().contains(kChildToken)) << file.fileName().toStdString();
    }
  }
}

int RunWithoutKeyring(const QByteArray& mode) {
  int failures = 0;
  const auto check = [&](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      fprintf(stderr, "keyring %s: %s\n", mode.constData(), what);
    }
  };
  std::unique_ptr<SecretStore> store = CreateSecretStore();
  check(!store->Save(kChildToken), "Save must fail");
  check(store->Load().isEmpty(), "Load must be empty");
  if (mode == "absent") {
    check(!store->Clear(), "Clear must fail");
  }
  PlatformThread platform;
  SavedSession saved(*store, platform.Worker());
  QSignalSpy failed(&saved, &SavedSession::SaveFailed);
  const quint64 generation = saved.Save(kChildToken);
  check(WaitFor(failed) && failed.at(0).at(0).toULongLong() == generation, "SaveFailed must follow");
  check(QString::fromLatin1(kSaveFailedMessage) ==
            "The Secret Service could not save the Zorvanesse session.",
        "the save failure text");
  return failures == 0 ? 0 : 1;
}

// The saved sign-in's generations, on a store in memory.
TEST(SavedSessionTest, ALoadOvertakenByANewerSaveIsDropped) {
  testing::MemorySecretStore memory;
  memory.SetSecret("old");
  PlatformThread platform;
  SavedSession saved(memory, platform.Worker());
  QSignalSpy loaded(&saved, &SavedSession::Loaded);
  memory.CloseGate();
  saved.Load();
  saved.Save("new");
  const quint64 last = saved.Load();
  memory.OpenGate();
  ASSERT_TRUE(WaitFor(loaded));
  QCoreApplication::processEvents();
  ASSERT_EQ(loaded.count(), 1);
  EXPECT_EQ(loaded.at(0).at(0).toULongLong(), last);
  EXPECT_EQ(loaded.at(0).at(1).toByteArray(), "new");
  EXPECT_EQ(memory.Loads(), 2);
}

TEST(SavedSessionTest, OnlyTheNewestSaveFailureIsReported) {
  testing::MemorySecretStore memory;
  memory.FailWrites(true);
  PlatformThread platform;
  SavedSession saved(memory, platform.Worker());
  QSignalSpy failed(&saved, &SavedSession::SaveFailed);
  saved.Save("a");
  saved.Save({});  // a sign-out's clear, refused too
  const quint64 last = saved.Save("c");
  ASSERT_TRUE(WaitFor(failed));
  QSignalSpy loaded(&saved, &SavedSession::Loaded);
  const quint64 barrier = saved.Load();
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_EQ(loaded.at(0).at(0).toULongLong(), barrier);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toULongLong(), last);
}

TEST(SavedSessionTest, StoreCallsRunOnlyOnThePlatformThread) {
  struct RecordingStore final : SecretStore {
    QByteArray Load() override { threads.append(QThread::currentThread()); return "t"; }
    bool Save(const QByteArray&) override { threads.append(QThread::currentThread()); return true; }
    bool Clear() override { threads.append(QThread::currentThread()); return true; }
    QList<QThread*> threads;  // written on the platform thread, read after its join
  } store;
  auto platform = std::make_unique<PlatformThread>();
  QThread* expected = platform->Thread();
  SavedSession saved(store, platform->Worker());
  QSignalSpy loaded(&saved, &SavedSession::Loaded);
  saved.Save("x");
  saved.Save({});
  saved.Load();
  ASSERT_TRUE(WaitFor(loaded));
  platform.reset();  // joined: the list is safe to read
  ASSERT_EQ(store.threads.size(), 3);
  for (QThread* thread : store.threads) EXPECT_EQ(thread, expected);
}

}  // namespace
}  // namespace zorvanesse::auth

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (qEnvironmentVariableIsSet(zorvanesse::auth::kChildVariable)) {
    return zorvanesse::auth::RunWithoutKeyring(qgetenv(zorvanesse::auth::kChildVariable));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
