/*
 * The constructor decides once whether the session is live: it checks the environment switch,
 * opens the backend and, when it can, registers a callback that only raises a shared flag. open_
 * records a successful Open and gates Refresh and the destructor. Apply consumes the two request
 * flags on each call and, when neither is set, falls back to a timed retry driven by
 * lastApplyFailed_, notificationsRegistered_ and nextRetryMs_.
 */
#include "transport/WifiStreamingSession.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"

namespace zorvanesse::transport {

namespace {
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

WifiStreamingSession::WifiStreamingSession()
    : WifiStreamingSession(platform::CreateWlanBackend(), SteadyMs) {}

WifiStreamingSession::WifiStreamingSession(std::unique_ptr<platform::WlanBackend> backend,
                                           Clock clock)
    : clock_(clock ? std::move(clock) : Clock(SteadyMs)) {
  const char* setting = std::getenv("ZORVANESSE_WIFI_STREAMING");
  // Only the exact value "0" disables the session; an unset variable or any other value keeps it
  // on.
  if (setting != nullptr && std::strcmp(setting, "0") == 0) {
    zorvan::log::Info(zorvan::log::kNet, "Wi-Fi streaming mode disabled for this session");
    return;
  }
  if (!backend) return;  // no WLAN service: inert and silent
  backend_ = std::move(backend);
  const uint32_t opened = backend_->Open(platform::WlanBackend::kClientVersion);
  if (opened != 0) {
    zorvan::log::Info(zorvan::log::kNet,
                      "Wi-Fi streaming mode unavailable: " + std::to_string(opened));
    return;
  }
  open_ = true;
  if (backend_->CanRegisterNotifications()) {
    auto flag = notified_;
    notificationsRegistered_ =
        backend_->RegisterNotifications([flag](uint32_t source, uint32_t code) {
          if (source == platform::WlanBackend::kNotificationSourceAcm &&
              (code == platform::WlanBackend::kAcmConnectionComplete ||
               code == platform::WlanBackend::kAcmInterfaceArrival ||
               code == platform::WlanBackend::kAcmDisconnected))
            flag->store(true);
        }) == 0;
  }
  Apply();
}

WifiStreamingSession::~WifiStreamingSession() {
  // Close runs only after a successful Open, since open_ is set just after it.
  if (!open_) return;
  const uint32_t closed = backend_->Close();
  zorvan::log::Info(zorvan::log::kNet,
                    "Wi-Fi streaming session released: " + std::to_string(closed));
}

void WifiStreamingSession::Refresh() {
  if (open_) Apply();
}

void WifiStreamingSession::Apply() {
  const int64_t now = clock_();
  // Bitwise | makes both exchanges run, so a refresh request and a notification are cleared
  // together; || would skip the second exchange and leave the notification set for the next call.
  // refreshRequested_ starts true, so the constructor's call always applies.
  const bool requested = refreshRequested_.exchange(false) | notified_->exchange(false);
  if (!requested) {
    if (!lastApplyFailed_ && notificationsRegistered_) return;
    // Example: a failure at now=1000 sets nextRetryMs_ to 6000; a Refresh at 3000 returns here and
    // one at 6000 retries.
    if (now < nextRetryMs_) return;
  }
  nextRetryMs_ = now + kRetryIntervalMs;
  std::vector<platform::WlanBackend::Interface> interfaces;
  const uint32_t enumerated = backend_->EnumInterfaces(interfaces);
  if (enumerated != 0) {
    lastApplyFailed_ = true;
    zorvan::log::Warning(zorvan::log::kNet,
                         "Wi-Fi interface enumeration failed: " + std::to_string(enumerated));
    return;
  }
  lastApplyFailed_ = false;
  for (const auto& entry : interfaces) {
    if (entry.state != platform::WlanBackend::kInterfaceStateConnected) continue;
    const uint32_t status = backend_->SetInterface(
        entry.guid, platform::WlanBackend::kOpcodeMediaStreamingMode, true);
    // One failing adapter keeps lastApplyFailed_ set, so later Refresh calls retry every connected
    // adapter after the interval.
    if (status != 0) lastApplyFailed_ = true;
    zorvan::log::Info(zorvan::log::kNet, "Wi-Fi streaming mode: " + entry.description +
                                             " status=" + std::to_string(status));
  }
}

}  // namespace zorvanesse::transport
