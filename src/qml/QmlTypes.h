#pragma once
// The C++ types of the QML module "Zorvanesse" 1.0 that live with its QML files (the
// host picker's filtered host list). Start-up registers them, with the video item, before
// it loads `Main`; so does every program that loads the module's pages.
// Thread contract: call on the GUI thread before the first QML component is created.

namespace zorvanesse::qml {

void RegisterQmlTypes();

}  // namespace zorvanesse::qml
