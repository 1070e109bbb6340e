#pragma once
// The process-wide graphics provider: creates the shared device that Qt Quick, the
// decoders and the remote-application windows render with, and binds windows to it.
#include <QString>
#include <functional>
#include <memory>

#include "media/video/D3D11GraphicsContext.h"
#include "platform/GraphicsDevice.h"

class QWindow;

namespace zorvanesse::media {

class D3D11GraphicsProvider {
 public:
  using DeviceFactory = std::function<std::unique_ptr<platform::GraphicsDevice>()>;

  static D3D11GraphicsProvider& Instance();

  // Creates the shared device once; true at once when it exists.
  bool Initialize();
  // A new graphics context for decoders and capability checks. Rendering here goes
  // through Qt Quick's OpenGL device, so the context carries no Direct3D device; it is
  // never null.
  std::shared_ptr<D3D11GraphicsContext> CreateContext() const;
  // The context shared by the main window, the decoders and the capability checks; empty
  // before a successful Initialize.
  std::shared_ptr<D3D11GraphicsContext> SharedContext() const { return sharedContext_; }
  // The selected adapter's description; empty before a successful Initialize.
  const QString& AdapterDescription() const { return adapterDescription_; }
  // Binds `window`, which must not have a native window yet, to the shared device
  // (or to a dedicated one). Refuses a null window.
  bool InstallOnWindow(QWindow* window, bool dedicatedDevice);

  // Replaces the device factory and forgets the current device (tests only).
  void SetDeviceFactoryForTesting(DeviceFactory factory);

 private:
  D3D11GraphicsProvider();

  DeviceFactory factory_;
  std::unique_ptr<platform::GraphicsDevice> device_;
  std::shared_ptr<D3D11GraphicsContext> sharedContext_;
  QString adapterDescription_;
};

}  // namespace zorvanesse::media
