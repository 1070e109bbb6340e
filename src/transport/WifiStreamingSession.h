#pragma once
// WifiStreamingSession: keeps every connected Wi-Fi adapter in media-streaming mode while
// a connection attempt lives. It applies once when made, re-applies on Refresh when an
// ACM notification (connection complete, interface arrival, disconnected) asked for it,
// and retries at most every 5 s after a failure or when notifications are unavailable.
// ZORVANESSE_WIFI_STREAMING=0 turns it off with one log line; without a WLAN backend
// (always on Linux) it stays inert and silent.
//
// Thread contract: construction, Refresh and destruction on the transport thread; the
// notification callback only sets an atomic flag.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/WlanBackend.h"

namespace zorvanesse::transport {

class WifiStreamingSession {
 public:
  static constexpr int64_t kRetryIntervalMs = 5000;
  using Clock = std::function<int64_t()>;  // steady clock, milliseconds

  // The platform's backend (none on Linux).
  WifiStreamingSession();
  // A given backend and clock (tests).
  WifiStreamingSession(std::unique_ptr<platform::WlanBackend> backend, Clock clock);
  ~WifiStreamingSession();
  WifiStreamingSession(const WifiStreamingSession&) = delete;
  WifiStreamingSession& operator=(const WifiStreamingSession&) = delete;

  void Refresh();
  bool Active() const { return open_; }

 private:
  void Apply();

  std::unique_ptr<platform::WlanBackend> backend_;
  Clock clock_;
  bool open_ = false;
  std::atomic<bool> refreshRequested_{true};
  bool notificationsRegistered_ = false;
  bool lastApplyFailed_ = false;
  int64_t nextRetryMs_ = 0;
  // Shared with the notification callback so that a late notification finds a live flag.
  std::shared_ptr<std::atomic<bool>> notified_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zorvanesse::transport
