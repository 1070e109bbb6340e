/*
 * Implements the self-pipe scheme. Install makes a non-blocking, close-on-exec pipe and publishes
 * its write end in a process-wide atomic for the handler. It watches the read end with a socket
 * notifier that runs Drain, and hooks each signal that was not already ignored. The handler writes
 * the signal number as one byte, and Drain emits Received once per byte read. The destructor puts
 * back the default action only where this handler is still installed, clears the atomic before
 * closing the write end, and closes both ends.
 */
#include "app/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QStringList>
#include <array>
#include <atomic>
#include <cerrno>

#include "diagnostics/Logging.h"

namespace zorvanesse::app {
namespace {

constexpr std::array<int, 3> kTerminationSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe's write end for the handler; -1 while no instance is installed.
std::atomic<int> writeFd{-1};

// Uses only an atomic load and write(). It restores errno because write may change the value seen
// by the interrupted code.
void OnTerminationSignal(int signalNumber) {
  const int savedErrno = errno;
  const int fd = writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Because the write end is non-blocking, a full pipe makes write fail instead of blocking
    // inside the handler.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);  // full pipe: one is already waiting
  }
  errno = savedErrno;
}

// The start-up line: the signals handled and those left ignored.
QString HandlingLine(const QStringList& handled, const QStringList& ignored) {
  // "A", "A and B", "A, B and C".
  const auto list = [](const QStringList& names) {
    // Fewer than two names are joined with nothing between them, so an empty list gives "" and one
    // name gives itself. Three names give "SIGTERM, SIGINT and SIGHUP".
    if (names.size() < 2) return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           names.last();
  };
  QString line;
  if (handled.isEmpty()) {
    line = QStringLiteral("No signal ends the session in order");
  } else {
    // With SIGHUP ignored at start, the line reads "SIGTERM and SIGINT end the session and exit in
    // order; SIGHUP was ignored at start and stays ignored".
    line = list(handled) + (handled.size() == 1 ? QStringLiteral(" ends the session and exits in order")
                                                : QStringLiteral(" end the session and exit in order"));
  }
  if (!ignored.isEmpty()) {
    line += QStringLiteral("; ") + list(ignored) +
            (ignored.size() == 1 ? QStringLiteral(" was ignored at start and stays ignored")
                                 : QStringLiteral(" were ignored at start and stay ignored"));
  }
  return line;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
  // Nothing was installed if Install never succeeded.
  if (readFd_ < 0) return;
  for (int number : kTerminationSignals) {
    struct sigaction current {};
    // Only signals still pointing at this handler are reset, since SA_RESETHAND has already
    // restored the default for any signal that was delivered.
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == &OnTerminationSignal)
      ::signal(number, SIG_DFL);
  }
  // Clearing the atomic before closing means a handler that runs later writes nothing instead of
  // using a closed or reused descriptor.
  const int fd = writeFd.exchange(-1);
  notifier_.reset();
  ::close(readFd_);
  if (fd >= 0) ::close(fd);
}

bool TerminationSignals::Install() {
  // A second call on an installed instance does nothing and reports success.
  if (readFd_ >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    qCWarning(diagnostics::AppLogCategory) << "Termination signals keep their default action: no pipe, errno" << errno;
    return false;
  }
  readFd_ = fds[0];
  // Published before any handler is installed, so the first signal already has a pipe to write to.
  writeFd.store(fds[1]);
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::Drain);
  QStringList handled;
  QStringList ignored;
  for (int number : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      ignored << Name(number);
      continue;
    }
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes calls interrupted by the handler restart instead of failing with EINTR.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(number, &action, nullptr);
    handled << Name(number);
  }
  qCInfo(diagnostics::AppLogCategory).noquote() << HandlingLine(handled, ignored);
  return true;
}

void TerminationSignals::Drain() {
  unsigned char bytes[16];
  ssize_t count;
  // Reads until the pipe is empty, when the non-blocking read returns -1. Several queued signals
  // arrive as several bytes, and each byte emits one Received.
  while ((count = ::read(readFd_, bytes, sizeof(bytes))) > 0) {
    for (ssize_t i = 0; i < count; ++i) Q_EMIT Received(bytes[i]);
  }
}

// Any other number comes back as its decimal text, so 10 gives "10".
QString TerminationSignals::Name(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QString::number(signalNumber);
  }
}

}  // namespace zorvanesse::app
