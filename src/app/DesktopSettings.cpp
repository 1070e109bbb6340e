// GIO is kept out of every file that includes Qt (its headers use names Qt defines).
#include "app/DesktopSettings.h"

#include <gio/gio.h>

#include <cstdlib>

namespace zorvanesse::app {

namespace {
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
}  // namespace

bool DesktopAsksForReducedMotion() {
  // The desktop's settings backend (dconf) talks over the session bus. Without one it would
  // start a bus of its own tied to the X display; and GIO ends the whole process when its
  // shared session connection closes, so that connection is told not to.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection) return false;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_object_unref(connection);

  // g_settings_new aborts on a missing schema or key: look both up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return false;
  const bool hasKey = g_settings_schema_has_key(schema, kAnimationsKey);
  g_settings_schema_unref(schema);
  if (!hasKey) return false;
  GSettings* settings = g_settings_new(kInterfaceSchema);
  const bool animations = g_settings_get_boolean(settings, kAnimationsKey);
  g_object_unref(settings);
  return !animations;
}

}  // namespace zorvanesse::app
