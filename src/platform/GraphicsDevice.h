#pragma once
// The process's shared graphics device: every Qt Quick window and the video pipeline
// render through it. Here it is Qt Quick's OpenGL backend (Mesa or a GPU driver).
#include <QString>
#include <memory>

class QQuickWindow;

namespace zorvanesse::platform {

class GraphicsDevice {
 public:
  virtual ~GraphicsDevice() = default;
  // Creates the device and makes Qt Quick render with it. On success `description`
  // names the renderer (the adapter).
  virtual bool Create(QString* description) = 0;
  // Makes Qt Quick render `window` on this device, or on a device of its own when
  // `dedicated` is true. The window has no native window yet.
  virtual bool Attach(QQuickWindow* window, bool dedicated) = 0;
};

std::unique_ptr<GraphicsDevice> CreateOpenGlGraphicsDevice();

}  // namespace zorvanesse::platform
