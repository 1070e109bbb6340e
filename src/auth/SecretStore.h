#pragma once
// The credential store that keeps the refresh token of the signed-in user between runs:
// one secret under a fixed target name, at most 2560 bytes. On Linux it is the
// freedesktop Secret Service through libsecret; there is no plain-text fall-back.
//
// Thread contract: the store's calls may block (a locked keyring may wait on an unlock
// prompt), so they run only on the platform-operations thread (see SavedSession); an
// implementation holds no state of its own and never throws.
#include <QByteArray>
#include <QString>
#include <memory>

namespace zorvanesse::auth {

inline constexpr int kMaxSecretBytes = 2560;
inline constexpr const char* kDesktopTarget = "Zorvanesse/Desktop/RefreshToken";
inline constexpr const char* kLiteTarget = "Zorvanesse/Lite/RefreshToken";
inline constexpr const char* kSecretUserName = "Zorvanesse user session";
// Shown when storing or forgetting the session failed.
inline constexpr const char* kSaveFailedMessage =
    "The Secret Service could not save the Zorvanesse session.";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret, or empty when there is none or it cannot be read.
  virtual QByteArray Load() = 0;
  // True when the secret was stored; false at once for an empty secret or one longer
  // than kMaxSecretBytes.
  virtual bool Save(const QByteArray& secret) = 0;
  // True when no secret is stored afterwards ("nothing to delete" included).
  virtual bool Clear() = 0;
};

// True when the application name is that of the lighter edition ("Zorvaesse Apps" or
// "ZV lite", exactly); asked afresh on every store call.
bool IsLiteEdition();
// The target name for the current edition.
QString SecretTarget();

// The platform's store (the Secret Service).
std::unique_ptr<SecretStore> CreateSecretStore();

}  // namespace zorvanesse::auth
