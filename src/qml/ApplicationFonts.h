#pragma once
// Fonts of the user interface: registers the fonts carried in the resources and maps
// the families the QML files name but the system lacks (the Windows system families
// and the two Stack Sans families) onto Inter, once, for the whole process.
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

// Registers the resource fonts (a font missing from the resources is skipped) and
// installs the substitutes above. Calling it again changes nothing.
void InstallApplicationFonts();

}  // namespace zorvanesse::qml
