// The graphics provider's stand-in contexts, its refusal of late installation and the
// warning of a window's scene-graph error.
#include "media/video/D3D11GraphicsProvider.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>

#include "support/CategoryLog.h"

namespace zorvanesse::media {
namespace {

// Device whose creation reports the adapter "test adapter" and whose Attach always succeeds, so
// the provider runs without a real device.
class FakeDevice : public platform::GraphicsDevice {
 public:
  bool Create(QString* description) override {
    *description = QStringLiteral("test adapter");
    return true;
  }
  bool Attach(QQuickWindow*, bool) override { return true; }
};

TEST(D3D11GraphicsProviderTest, ContextsCarryNoDeviceAndTheSharedOneFollowsInitialize) {
  // The provider is one shared instance, so each test installs the fake factory and sets it back
  // to nullptr at its end.
  auto& provider = D3D11GraphicsProvider::Instance();
  provider.SetDeviceFactoryForTesting([] { return std::make_unique<FakeDevice>(); });
  EXPECT_EQ(provider.SharedContext(), nullptr);
  const auto context = provider.CreateContext();
  ASSERT_NE(context, nullptr);
  // A context from CreateContext holds no device, and each call returns a new one.
  EXPECT_EQ(context->device, nullptr);
  EXPECT_NE(provider.CreateContext(), context) << "every call makes a new context";
  // Only after Initialize is a shared context present; it is the same on each call and carries the
  // fake's description.
  ASSERT_TRUE(provider.Initialize());
  EXPECT_NE(provider.SharedContext(), nullptr);
  EXPECT_EQ(provider.SharedContext(), provider.SharedContext());
  EXPECT_EQ(provider.AdapterDescription(), QStringLiteral("test adapter"));

  QQuickWindow window;
  EXPECT_TRUE(provider.InstallOnWindow(&window, false));
  window.create();  // now it has a native window
  // Installation is refused once the window has a native window, and it is refused for null.
  EXPECT_FALSE(provider.InstallOnWindow(&window, false));
  EXPECT_FALSE(provider.InstallOnWindow(nullptr, false));
  provider.SetDeviceFactoryForTesting(nullptr);
  // Clearing the factory also drops the shared context.
  EXPECT_EQ(provider.SharedContext(), nullptr);
}

TEST(D3D11GraphicsProviderTest, ASceneGraphErrorIsLoggedWithItsReason) {
  auto& provider = D3D11GraphicsProvider::Instance();
  provider.SetDeviceFactoryForTesting([] { return std::make_unique<FakeDevice>(); });
  zorvan::test::CategoryLog log("zorvanesse.video");
  // Both the shared and the dedicated installation must write the window's error to the log.
  for (bool dedicated : {false, true}) {
    QQuickWindow window;
    ASSERT_TRUE(provider.InstallOnWindow(&window, dedicated));
    Q_EMIT window.sceneGraphError(QQuickWindow::ContextNotAvailable, QStringLiteral("no OpenGL context"));
    // Events are processed before the log is read.
    QCoreApplication::processEvents();
  }
  const QString line = QStringLiteral("Qt scene graph error %1: no OpenGL context; D3D11 device reason=0x80004005")
                           .arg(static_cast<int>(QQuickWindow::ContextNotAvailable));
  // Both windows write the same line, so the log holds it twice.
  EXPECT_EQ(log.Lines().join('\n').toStdString(), QStringList({line, line}).join('\n').toStdString());
  provider.SetDeviceFactoryForTesting(nullptr);
}

}  // namespace
}  // namespace zorvanesse::media
