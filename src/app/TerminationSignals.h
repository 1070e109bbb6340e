#pragma once
// SIGTERM, SIGINT and SIGHUP end the client the way its Exit command does (the session is
// ended with the host, queued keyring work and the log are flushed) instead of killing
// it mid-flight. The signal handler only writes the signal's number to a pipe (the one
// thing it may safely do); a socket notifier on the pipe's other end reports it on the
// thread that installed it. Each handler is installed once-only (SA_RESETHAND): a second
// signal of the same kind, say while the shutdown hangs, ends the process at once as
// before. A signal the process was started with ignored (nohup, a background job of a
// script) stays ignored; the line Install logs names the signals handled and those left
// ignored.
//
// Thread contract: create, Install and the Received signal on the GUI thread; the
// handler itself runs on whichever thread the kernel picks and touches only the pipe.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace zorvanesse::app {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  // Installs the handlers; false (and a warning) when the pipe cannot be made. Only one
  // instance may be installed at a time.
  bool Install();

  // "SIGTERM", "SIGINT", "SIGHUP" or the number.
  static QString Name(int signalNumber);

 Q_SIGNALS:
  void Received(int signalNumber);

 private:
  void Drain();

  int readFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zorvanesse::app
