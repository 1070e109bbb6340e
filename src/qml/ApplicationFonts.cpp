#include "qml/ApplicationFonts.h"

#include <QFont>
#include <QFontDatabase>

namespace zorvanesse::qml {

void InstallApplicationFonts() {
  static const bool installed = [] {
    for (const char* font : {":/assets/assets/fonts/Inter.ttf",
                             ":/assets/assets/fonts/JetBrainsMono.ttf"}) {
      QFontDatabase::addApplicationFont(QString::fromLatin1(font));
    }
    for (const FontSubstitute& entry : kFontSubstitutes) {
      QFont::insertSubstitution(QString::fromLatin1(entry.family),
                                QString::fromLatin1(entry.substitute));
    }
    return true;
  }();
  Q_UNUSED(installed);
}

}  // namespace zorvanesse::qml
