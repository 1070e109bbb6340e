#pragma once
// A credential store in memory for unit tests: the same limits as the real store, with
// switches that make its calls fail and a gate that holds a call until the test opens
// it (to finish a load after a newer save). Thread-safe: the calls run on the
// platform-operations thread while the test reads them.
#include <QByteArray>
#include <condition_variable>
#include <mutex>

#include "auth/SecretStore.h"

namespace zorvanesse::testing {

class MemorySecretStore final : public auth::SecretStore {
 public:
  QByteArray Load() override {
    std::unique_lock lock(mutex_);
    WaitGate(lock);
    ++loads_;
    return failLoad_ ? QByteArray() : secret_;
  }
  bool Save(const QByteArray& secret) override {
    std::unique_lock lock(mutex_);
    WaitGate(lock);
    if (failWrite_ || secret.isEmpty() || secret.size() > auth::kMaxSecretBytes) {
      return false;
    }
    secret_ = secret;
    return true;
  }
  bool Clear() override {
    std::unique_lock lock(mutex_);
    WaitGate(lock);
    if (failWrite_) {
      return false;
    }
    secret_.clear();
    return true;
  }

  void SetSecret(const QByteArray& secret) { std::lock_guard lock(mutex_); secret_ = secret; }
  QByteArray Secret() { std::lock_guard lock(mutex_); return secret_; }
  void FailWrites(bool fail) { std::lock_guard lock(mutex_); failWrite_ = fail; }
  void FailLoads(bool fail) { std::lock_guard lock(mutex_); failLoad_ = fail; }
  int Loads() { std::lock_guard lock(mutex_); return loads_; }
  // While closed, every call waits.
  void CloseGate() { std::lock_guard lock(mutex_); gateOpen_ = false; }
  // The calls now waiting at the closed gate.
  int Waiting() { std::lock_guard lock(mutex_); return waiting_; }
  void OpenGate() {
    { std::lock_guard lock(mutex_); gateOpen_ = true; }
    gate_.notify_all();
  }

 private:
  void WaitGate(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    gate_.wait(lock, [this] { return gateOpen_; });
    --waiting_;
  }

  std::mutex mutex_;
  std::condition_variable gate_;
  QByteArray secret_;
  bool failWrite_ = false;
  bool failLoad_ = false;
  bool gateOpen_ = true;
  int loads_ = 0;
  int waiting_ = 0;
};

}  // namespace zorvanesse::testing
