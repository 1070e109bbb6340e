#pragma once
// WlanBackend: the narrow slice of the Windows WLAN API that keeps Wi-Fi adapters in
// media-streaming mode (open a client handle, register for connection notifications,
// enumerate the interfaces, set the streaming-mode opcode, close). On Linux there is no
// such service: CreateWlanBackend returns null, which the caller treats like a missing
// "wlanapi.dll" (inert and silent). Tests pass a fake.
//
// Thread contract: the caller's thread, except that the notification callback runs on a
// thread of the backend.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvanesse::platform {

class WlanBackend {
 public:
  static constexpr uint32_t kClientVersion = 2;
  static constexpr uint32_t kNotificationSourceAcm = 8;
  static constexpr uint32_t kAcmConnectionComplete = 10;
  static constexpr uint32_t kAcmInterfaceArrival = 13;
  static constexpr uint32_t kAcmDisconnected = 21;
  static constexpr uint32_t kInterfaceStateConnected = 1;
  static constexpr uint32_t kOpcodeMediaStreamingMode = 3;

  struct Interface {
    std::string guid;  // opaque identifier of the adapter
    std::string description;
    uint32_t state = 0;
  };
  using Notification = std::function<void(uint32_t source, uint32_t code)>;

  virtual ~WlanBackend() = default;
  // WlanOpenHandle with the client version; 0 on success, else the error code.
  virtual uint32_t Open(uint32_t clientVersion) = 0;
  // Whether notifications can be registered at all (WlanRegisterNotification exists).
  virtual bool CanRegisterNotifications() const = 0;
  // WlanRegisterNotification for the ACM source; 0 on success.
  virtual uint32_t RegisterNotifications(Notification callback) = 0;
  // WlanEnumInterfaces; 0 on success.
  virtual uint32_t EnumInterfaces(std::vector<Interface>& interfaces) = 0;
  // WlanSetInterface(guid, opcode, 4-byte BOOL value); 0 on success.
  virtual uint32_t SetInterface(const std::string& guid, uint32_t opcode, bool value) = 0;
  // WlanCloseHandle; 0 on success.
  virtual uint32_t Close() = 0;
};

// The platform's WLAN service, or null where there is none (Linux).
std::unique_ptr<WlanBackend> CreateWlanBackend();

}  // namespace zorvanesse::platform
