#pragma once
// The application controller end to end against the local test service (as the real API
// origin) and the local test host, for the controller's session tests: starts the test
// host with the options a test names, points the service at it, builds the controller
// with an in-memory credential store, signs in and connects through the controller's QML
// interface, and reads the host's event log. Runs inside tests/service/run-in-namespace.
// GUI thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <string>
#include <vector>

#include "app/ApplicationController.h"
#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/MemorySecretStore.h"
#include "support/PrivateSettings.h"
#include "support/QtWait.h"
#include "support/TestService.h"

namespace zorvanesse::app {

// The input, clipboard and video preferences are read from a settings store of this run.
// How long the session tests wait for a step of a session with the test host.
inline constexpr int kSessionWaitMs = 60000;
// The test host codes its hostile scenarios' pictures before it listens: over a minute for
// the largest on a loaded machine. A host that never listens fails the test after this.
inline constexpr int kHostListenWaitMs = 180000;
using zorvan::test::ProcessEventsUntil;

inline QString Dump(const ApplicationController& c) {
  return QStringLiteral("state %1 stage %2 page %3 error '%4'")
      .arg(c.connectionState())
      .arg(c.connectionStage())
      .arg(c.page(), c.error());
}

class ControllerSession : public ::testing::Test {
 protected:
  // Starts the test host with its control socket and log, followed by `options`, and points
  // the test service at it.
  void StartHost(const std::vector<std::string>& options) {
    const QString missing = testing::TestService::Missing();
    ASSERT_TRUE(missing.isEmpty())
        << "the local test service is not reachable: " << missing.toStdString();
    ASSERT_TRUE(service.Reset());
    const std::string tag = std::to_string(getpid());
    socketPath = "/tmp/zv-controller-host-" + tag + ".sock";
    logPath = ::testing::TempDir() + "zv-controller-host-" + tag + ".log";
    unlink(logPath.c_str());
    std::vector<std::string> argv{ZV_TEST_HOST_PATH, "--control", socketPath, "--log", logPath};
    argv.insert(argv.end(), options.begin(), options.end());
    host = std::make_unique<zorvan::test::ChildProcess>(
        argv, zorvan::test::ChildProcess::Output::Discard);
    ASSERT_TRUE(ProcessEventsUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, kHostListenWaitMs))
        << "the test host did not listen";
    ASSERT_TRUE(service.Configure(QJsonObject{{"host_control", QString::fromStdString(socketPath)},
                                              {"ice_servers", QJsonArray{}}}));
  }

  // A controller whose credential store holds `savedToken` (a saved sign-in when not empty).
  void MakeController(const QByteArray& savedToken = {}) {
    ApplicationController::TestOptions options;
    auto store = std::make_unique<testing::MemorySecretStore>();
    store->SetSecret(savedToken);
    secretStore = store.get();
    options.secretStore = std::move(store);
    controller = std::make_unique<ApplicationController>(std::move(options), nullptr);
  }

  // Start, sign-in and the host list.
  void SignIn() {
    ApplicationController& c = *controller;
    c.Start();
    ASSERT_TRUE(ProcessEventsUntil([&] { return c.page() == "signIn"; }, kSessionWaitMs)) << Dump(c).toStdString();
    c.signInWithPassword(" user@example.com ", "correct horse battery");
    ASSERT_TRUE(ProcessEventsUntil([&] { return c.page() == "hosts"; }, kSessionWaitMs)) << Dump(c).toStdString();
  }

  // connectHost on the first host, until the session is connected.
  void Connect(const QString& mode = QStringLiteral("desktop")) {
    ApplicationController& c = *controller;
    c.connectHost(0, "alice", "windows-password", mode);
    ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionState() != "connecting"; }, kSessionWaitMs))
        << Dump(c).toStdString();
    ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
  }

  // The host's log lines of one event (of every event when empty), in order.
  std::vector<QJsonObject> HostEvents(const QString& event = {}) const {
    return zorvan::test::HostEvents(logPath, event);
  }

  void TearDown() override {
    controller.reset();
    host.reset();
    if (!socketPath.empty()) unlink(socketPath.c_str());
    if (!logPath.empty()) unlink(logPath.c_str());
  }

  testing::TestService service;
  std::unique_ptr<zorvan::test::ChildProcess> host;
  std::unique_ptr<ApplicationController> controller;
  testing::MemorySecretStore* secretStore = nullptr;  // the controller's
  std::string socketPath;
  std::string logPath;
};

}  // namespace zorvanesse::app
