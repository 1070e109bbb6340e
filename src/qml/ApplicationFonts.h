#pragma once
// Fonts of the user interface: registers the fonts carried in the resources, maps the
// families the QML files name but the system lacks (the Windows system families and the
// two Stack Sans families) onto Inter and makes the system's user-interface family the
// application's default, once, for the whole process.
// Thread contract: call on the GUI thread after the application object exists and
// before the first QML component is created.
#include <QString>

namespace zorvanesse::qml {

// Family names the QML files use, each with the family drawn in its place.
struct FontSubstitute {
  const char* family;
  const char* substitute;
};
inline constexpr FontSubstitute kFontSubstitutes[] = {
    {"Segoe UI Variable Display", "Inter Display"},
    {"Segoe UI Variable Text", "Inter"},
    {"Segoe UI", "Inter"},
    {"Stack Sans Headline", "Inter Display"},
    {"Stack Sans Text", "Inter"},
    // Inter Display ships with Inter; where it is missing, Inter stands in.
    {"Inter Display", "Inter"},
};

// The family of texts that name none: the system's user-interface family.
inline constexpr char kDefaultFamily[] = "Segoe UI";

// Registers the resource fonts (a font missing from the resources is skipped) and
// installs the substitutes above. Calling it again changes nothing.
void InstallApplicationFonts();

}  // namespace zorvanesse::qml
