#include "media/video/D3D11GraphicsProvider.h"

#include <QQuickWindow>

#include "diagnostics/Logging.h"

namespace zorvanesse::media {
namespace {

// The device's removal reason reported with a scene-graph error: E_FAIL when the context
// has no device, which is always the case here (Qt Quick renders with OpenGL).
constexpr unsigned kNoDeviceReason = 0x80004005u;

}  // namespace

D3D11GraphicsProvider& D3D11GraphicsProvider::Instance() {
  static D3D11GraphicsProvider provider;
  return provider;
}

D3D11GraphicsProvider::D3D11GraphicsProvider() : factory_(&platform::CreateOpenGlGraphicsDevice) {}

bool D3D11GraphicsProvider::Initialize() {
  if (device_) return true;
  auto device = factory_ ? factory_() : nullptr;
  QString description;
  if (!device || !device->Create(&description)) return false;
  device_ = std::move(device);
  adapterDescription_ = description;
  sharedContext_ = CreateContext();
  return true;
}

std::shared_ptr<D3D11GraphicsContext> D3D11GraphicsProvider::CreateContext() const {
  return std::make_shared<D3D11GraphicsContext>();
}

bool D3D11GraphicsProvider::InstallOnWindow(QWindow* window, bool dedicatedDevice) {
  if (!window || !Initialize()) return false;
  // A window that already has a native window was set up for another device.
  if (window->handle()) {
    qCWarning(diagnostics::VideoLogCategory)
        << "Refusing late D3D11 device installation on an existing native window";
    return false;
  }
  auto* quickWindow = qobject_cast<QQuickWindow*>(window);
  if (!quickWindow) return false;
  // Qt reports a failed graphics context, device loss and the like through the window:
  // logged with its reason.
  std::shared_ptr<D3D11GraphicsContext> context = dedicatedDevice ? CreateContext() : sharedContext_;
  QObject::connect(quickWindow, &QQuickWindow::sceneGraphError, quickWindow,
                   [context](QQuickWindow::SceneGraphError error, const QString& message) {
                     static_cast<void>(context);  // held as long as the window may report
                     const unsigned reason = kNoDeviceReason;  // context->device is never set here
                     qCWarning(diagnostics::VideoLogCategory).noquote().nospace()
                         << "Qt scene graph error " << static_cast<int>(error) << ": " << message
                         << "; D3D11 device reason=0x" << QString::number(reason, 16);
                   });
  return device_->Attach(quickWindow, dedicatedDevice);
}

void D3D11GraphicsProvider::SetDeviceFactoryForTesting(DeviceFactory factory) {
  factory_ = std::move(factory);
  device_.reset();
  sharedContext_.reset();
  adapterDescription_.clear();
}

}  // namespace zorvanesse::media
