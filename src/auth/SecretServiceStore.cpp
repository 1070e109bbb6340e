// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet...)
// through libsecret: one item in the default collection, found by its schema's "target"
// and "user" attributes, holding the token's bytes as they are.
#include <libsecret/secret.h>

#include "auth/SecretStore.h"

namespace zorvanesse::auth {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "com.zorvanesse.Client.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// An error of libsecret is only ever a return value here; its text may name the item,
// never the secret, and is not logged.
void Drop(GError* error) {
  if (error != nullptr) {
    g_error_free(error);
  }
}

class SecretServiceStore final : public SecretStore {
 public:
  QByteArray Load() override {
    const QByteArray target = SecretTarget().toUtf8();
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        Schema(), nullptr, &error, "target", target.constData(), "user", kSecretUserName,
        static_cast<char*>(nullptr));
    Drop(error);
    if (value == nullptr) {
      return {};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    QByteArray secret(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return secret;
  }

  bool Save(const QByteArray& secret) override {
    if (secret.isEmpty() || secret.size() > kMaxSecretBytes) {
      return false;
    }
    const QByteArray target = SecretTarget().toUtf8();
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        Schema(), SECRET_COLLECTION_DEFAULT, target.constData(), value, nullptr, &error,
        "target", target.constData(), "user", kSecretUserName, static_cast<char*>(nullptr));
    secret_value_unref(value);
    Drop(error);
    return stored != FALSE;
  }

  bool Clear() override {
    const QByteArray target = SecretTarget().toUtf8();
    GError* error = nullptr;
    // FALSE with no error means nothing matched: nothing to delete is a success.
    secret_password_clear_sync(Schema(), nullptr, &error, "target", target.constData(),
                               "user", kSecretUserName, static_cast<char*>(nullptr));
    const bool cleared = error == nullptr;
    Drop(error);
    return cleared;
  }
};

}  // namespace

std::unique_ptr<SecretStore> CreateSecretStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace zorvanesse::auth
