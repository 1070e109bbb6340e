/*
 * Registers HostListFilter as a QML type of the module "Zorvanesse" 1.0.
 */
#include "qml/QmlTypes.h"

#include <QtQml/qqml.h>

#include "qml/HostListFilter.h"

namespace zorvanesse::qml {

void RegisterQmlTypes() { qmlRegisterType<HostListFilter>("Zorvanesse", 1, 0, "HostListFilter"); }

}  // namespace zorvanesse::qml
