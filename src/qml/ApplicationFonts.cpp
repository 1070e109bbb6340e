#include "qml/ApplicationFonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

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
    // The application's default family is the system's user-interface family (drawn by its
    // substitute); a text that names no family of its own uses it, at Qt's default size.
    QFont font = QGuiApplication::font();
    font.setFamilies({QString::fromLatin1(kDefaultFamily)});
    QGuiApplication::setFont(font);
    return true;
  }();
  Q_UNUSED(installed);
}

}  // namespace zorvanesse::qml
