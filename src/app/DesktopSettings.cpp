// GIO is kept out of every file that includes Qt (its headers use names Qt defines).
#include "app/DesktopSettings.h"

#include <gio/gio.h>

namespace zorvanesse::app {

namespace {
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
}  // namespace

bool DesktopAsksForReducedMotion() {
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
