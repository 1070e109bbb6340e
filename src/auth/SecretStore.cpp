/*
 * Picks the credential target by the running application's name, so each edition keeps its own
 * token.
 */
#include "auth/SecretStore.h"

#include <QCoreApplication>

namespace zorvanesse::auth {

bool IsLiteEdition() {
  const QString name = QCoreApplication::applicationName();
  return name == u"Zorvaesse Apps" || name == u"ZV lite";
}

QString SecretTarget() {
  return QString::fromLatin1(IsLiteEdition() ? kLiteTarget : kDesktopTarget);
}

}  // namespace zorvanesse::auth
