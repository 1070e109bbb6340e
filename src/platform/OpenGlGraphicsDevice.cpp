#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "platform/GraphicsDevice.h"

namespace zorvanesse::platform {
namespace {

class OpenGlGraphicsDevice final : public GraphicsDevice {
 public:
  bool Create(QString* description) override {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QOpenGLContext context;
    if (!context.create()) return false;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return false;
    const auto* renderer =
        reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const auto* vendor = reinterpret_cast<const char*>(context.functions()->glGetString(GL_VENDOR));
    *description = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(renderer ? renderer : "unknown"),
                                                  QString::fromLatin1(vendor ? vendor : "unknown"));
    context.doneCurrent();
    return true;
  }

  bool Attach(QQuickWindow* window, bool /*dedicated*/) override {
    // Qt Quick creates one OpenGL context per window on its render thread; every
    // window renders through the same driver, so a dedicated device needs nothing more.
    window->setSurfaceType(QSurface::OpenGLSurface);
    return true;
  }
};

}  // namespace

std::unique_ptr<GraphicsDevice> CreateOpenGlGraphicsDevice() {
  return std::make_unique<OpenGlGraphicsDevice>();
}

}  // namespace zorvanesse::platform
