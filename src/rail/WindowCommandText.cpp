/*
 * Builds the message shown when a remote window command fails, in three parts. The first is the
 * sentence naming the action and the window. The second is a reason picked from the returned
 * status, unless the host sent a message of its own that says more than the two generic ones. The
 * third is the status in hex. ActionWord and Reason are private lookups, and
 * WindowCommandErrorText starts its text with WindowCommandActionText, so both messages open the
 * same way.
 */
#include "rail/WindowCommandText.h"

#include "common/rail/RailControl.h"

namespace zorvanesse::rail {

namespace {
using Action = zorvan::protocol::rail::WindowCommandAction;

// An action value outside these six cases gives an empty word.
QString ActionWord(int action) {
  switch (action) {
    case int(Action::Close): return QStringLiteral("close");
    case int(Action::Minimize): return QStringLiteral("minimize");
    case int(Action::Maximize): return QStringLiteral("maximize");
    case int(Action::Restore): return QStringLiteral("restore");
    case int(Action::Activate): return QStringLiteral("activate");
    case int(Action::MoveResize): return QStringLiteral("move or resize");
    default: return QString();
  }
}

// Statuses that share a reason fall through to the same return. Any status not listed gets the
// generic retry text, so every status yields some reason.
QString Reason(int action, std::uint32_t status) {
  switch (status) {
    case 0x80070102:
    case kStatusTimeout:
      return QStringLiteral("The host did not confirm the action in time. Check whether the "
                            "application is responding before retrying.");
    case 0x800703E3:
    case 0x800704C7:
      return QStringLiteral(
          "The host canceled this action before it completed. Check the session before retrying.");
    case kStatusInvalidWindowHandle:
      return QStringLiteral("The remote window has already closed or been replaced.");
    case 0x8007006D:
    case 0x800700E8:
    case 0x800704CD:
    case 0x800706BA:
      return QStringLiteral(
          "The connection to the Windows session helper was lost. Reconnect to the session.");
    case 0x80070057:
      return QStringLiteral("The host rejected the window command parameters.");
    case 0x80004001:
      return QStringLiteral("This host version does not support the requested action.");
    case 0x80070005:
      // This status is the only one whose text also depends on the action: Activate gets its own
      // wording, and every other action gets the next sentence.
      if (action == int(Action::Activate)) {
        return QStringLiteral("Windows refused to activate the window. This host did not provide "
                              "a more specific reason.");
      }
      return QStringLiteral("Windows denied this action. The window may be disabled by a dialog "
                            "or may not support this operation.");
    case 0x80070015:
      return QStringLiteral("The Windows session is not ready to accept window commands. Wait for "
                            "it to finish connecting.");
    default:
      return QStringLiteral("The host returned an unexpected failure. Retry the action; if it "
                            "repeats, include this code in the report.");
  }
}
}  // namespace

QString WindowCommandActionText(int action, const QString& title) {
  // The title is cut to kMaxTitleCharsInText characters and put in curly quotes. For example,
  // action Close with title "Notes" gives: Could not close “Notes”.
  const QString target = title.isEmpty()
                             ? QStringLiteral("the remote window")
                             : QStringLiteral("\u201C%1\u201D").arg(title.left(kMaxTitleCharsInText));
  return QStringLiteral("Could not %1 %2.").arg(ActionWord(action), target);
}

QString WindowCommandErrorText(int action, const QString& title, std::uint32_t status,
                               const QString& hostMessage) {
  QString reason = Reason(action, status);
  const QString trimmed = hostMessage.trimmed();
  // The comparison is against the message as received, while the replacement uses the trimmed
  // copy.
  if (!trimmed.isEmpty() &&
      hostMessage != QLatin1String("The host could not complete the window operation.") &&
      hostMessage != QLatin1String("The host could not complete this operation.")) {
    reason = trimmed;
  }
  // The status is printed as 8 lower-case hex digits padded with zeros. For example,
  // kStatusTimeout prints as (Windows error 0x800705b4).
  return WindowCommandActionText(action, title) + QLatin1Char(' ') + reason +
         QStringLiteral(" (Windows error 0x%1)").arg(status, 8, 16, QLatin1Char('0'));
}

}  // namespace zorvanesse::rail
