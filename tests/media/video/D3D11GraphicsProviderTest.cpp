// The graphics provider's stand-in contexts and its refusal of late installation.
#include "media/video/D3D11GraphicsProvider.h"

#include <gtest/gtest.h>

#include <QQuickWindow>

namespace zorvanesse::media {
namespace {

class FakeDevice : public platform::GraphicsDevice {
 public:
  bool Create(QString* description) override {
    *description = QStringLiteral("test adapter");
    return true;
  }
  bool Attach(QQuickWindow*, bool) override { return true; }
};

TEST(D3D11GraphicsProviderTest, ContextsCarryNoDeviceAndTheSharedOneFollowsInitialize) {
  auto& provider = D3D11GraphicsProvider::Instance();
  provider.SetDeviceFactoryForTesting([] { return std::make_unique<FakeDevice>(); });
  EXPECT_EQ(provider.SharedContext(), nullptr);
  const auto context = provider.CreateContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device, nullptr);
  EXPECT_NE(provider.CreateContext(), context) << "every call makes a new context";
  ASSERT_TRUE(provider.Initialize());
  EXPECT_NE(provider.SharedContext(), nullptr);
  EXPECT_EQ(provider.SharedContext(), provider.SharedContext());
  EXPECT_EQ(provider.AdapterDescription(), QStringLiteral("test adapter"));

  QQuickWindow window;
  EXPECT_TRUE(provider.InstallOnWindow(&window, false));
  window.create();  // now it has a native window
  EXPECT_FALSE(provider.InstallOnWindow(&window, false));
  EXPECT_FALSE(provider.InstallOnWindow(nullptr, false));
  provider.SetDeviceFactoryForTesting(nullptr);
  EXPECT_EQ(provider.SharedContext(), nullptr);
}

}  // namespace
}  // namespace zorvanesse::media
