#pragma once
// A client transport in session with the local test host, for end-to-end tests inside the
// test network namespace: starts zorvanesse-test-host with a control socket, a log and the
// scenario options given, runs an RtcTransport on its own thread, hands the transport's
// offer to the host and its answer back, and waits until the transport is connected. The
// host's log is read back as JSON objects. Owner's thread (Qt event loop); the waits run
// it (QTest::qWaitFor). The destructor disconnects, deletes the transport on its thread
// and stops the host.
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/TestHostControl.h"
#include "transport/RtcTransport.h"

namespace zorvan::test {

class TestHostSession {
 public:
  static constexpr int kTimeoutMs = 30000;
  // `tag` names the socket and the log; `hostArguments` follow --control and --log.
  TestHostSession(const std::string& tag, const std::vector<std::string>& hostArguments,
                  const std::string& hostPath)
      : socketPath_("/tmp/zv-host-" + tag + "-" + std::to_string(getpid()) + ".sock"),
        logPath_("/tmp/zv-host-" + tag + "-" + std::to_string(getpid()) + ".log") {
    unlink(logPath_.c_str());
    std::vector<std::string> args = {hostPath, "--control", socketPath_, "--log", logPath_};
    args.insert(args.end(), hostArguments.begin(), hostArguments.end());
    host_ = std::make_unique<ChildProcess>(args, ChildProcess::Output::Discard);
    thread_.setObjectName(zorvanesse::transport::kTransportThreadName);
    transport_ = new zorvanesse::transport::RtcTransport();
    transport_->moveToThread(&thread_);
    thread_.start();
  }

  ~TestHostSession() {
    transport_->Disconnect();
    QMetaObject::invokeMethod(
        transport_,
        [t = transport_] {
          t->Stop();
          delete t;
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    host_.reset();
    unlink(socketPath_.c_str());
    unlink(logPath_.c_str());
  }
  TestHostSession(const TestHostSession&) = delete;
  TestHostSession& operator=(const TestHostSession&) = delete;

  zorvanesse::transport::RtcTransport* transport() const { return transport_; }

  // Runs the signalling with `iceServers` (the service's "ice_servers" list) on both sides;
  // "" once connected, else what went wrong. Set the media sinks first.
  std::string Connect(const QJsonArray& iceServers = {}) {
    if (!host_->running()) return "the test host did not start";
    if (!QTest::qWaitFor([&] { return access(socketPath_.c_str(), F_OK) == 0; }, 10000))
      return "the test host did not listen";
    using zorvanesse::transport::RtcTransport;
    QSignalSpy offers(transport_, &RtcTransport::OfferPrepared);
    QSignalSpy connected(transport_, &RtcTransport::Connected);
    QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
    transport_->Prepare(QJsonObject{{"ice_servers", iceServers}});
    if (!QTest::qWaitFor([&] { return offers.count() == 1 || failed.count() > 0; }, kTimeoutMs))
      return "no offer";
    if (failed.count() > 0) return failed.at(0).at(0).toString().toStdString();
    const QJsonObject reply =
        AskHost(socketPath_, QJsonObject{{"offer", offers.at(0).at(0).toJsonObject().value("sdp")},
                                         {"session_mode", "desktop"},
                                         {"ice_servers", iceServers}});
    if (!reply.contains("answer"))
      return "the host answered " + QJsonDocument(reply).toJson().toStdString();
    transport_->ApplyAnswer(
        QJsonObject{
            {"webrtc", QJsonObject{{"answer", QJsonObject{{"type", "answer"},
                                                          {"sdp", reply.value("answer")}}}}},
            {"host_name", "Local Test Host"},
            {"ticket", "ticket-e2e"}},
        "alice", "e2e-password");
    if (!QTest::qWaitFor([&] { return connected.count() == 1 || failed.count() > 0; }, kTimeoutMs))
      return "not connected";
    if (failed.count() > 0) return failed.at(0).at(0).toString().toStdString();
    return {};
  }

  // The host's log so far, one object per line.
  std::vector<QJsonObject> Log() const { return HostLog(logPath_); }
  // The logged events named `event`, in order.
  std::vector<QJsonObject> Events(const QString& event) const {
    return HostEvents(logPath_, event);
  }

 private:
  std::string socketPath_;
  std::string logPath_;
  std::unique_ptr<ChildProcess> host_;
  QThread thread_;
  zorvanesse::transport::RtcTransport* transport_ = nullptr;
};

}  // namespace zorvan::test
