#pragma once
// What the desktop asks of the client's animations. On Linux the one common setting is
// GNOME's "enable-animations" key of the schema "org.gnome.desktop.interface", read through
// GIO's GSettings when that schema is installed and a session bus is there; without them
// nothing asks for less motion.
//
// Thread contract: any thread (GSettings objects are created and dropped per call).
namespace zorvanesse::app {

// True when the desktop has animations switched off.
bool DesktopAsksForReducedMotion();

}  // namespace zorvanesse::app
