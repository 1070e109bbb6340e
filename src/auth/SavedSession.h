#pragma once
// The saved sign-in: loads and stores the refresh token through the credential store on
// the platform-operations thread, so that a slow or locked keyring never blocks the GUI
// thread. Every load or save takes a new generation; a result that comes back under an
// older generation is dropped, so a load that finishes after a newer sign-in cannot
// overwrite its token and a stale save failure is not shown.
//
// Thread contract: the object and its generation live on the GUI thread (its own
// thread); Load and Save are called there and their signals arrive there. The store is
// touched only on the worker's thread, one call at a time in the order queued. The store
// and this object must outlive the worker thread's queued work (the owner drains and
// joins that thread first).
#include <QByteArray>
#include <QObject>

#include "auth/SecretStore.h"

namespace zorvanesse::auth {

class SavedSession : public QObject {
  Q_OBJECT

 public:
  // `platformWorker` lives on the thread where the store is called.
  SavedSession(SecretStore& store, QObject* platformWorker, QObject* parent = nullptr);

  quint64 Generation() const { return generation_; }

  // Starts a new generation and reads the stored token on the worker's thread; Loaded
  // follows with the token (empty when nothing is stored or it cannot be read), unless
  // another Load or Save started in between. Returns the new generation.
  quint64 Load();
  // Starts a new generation and stores the token (an empty token forgets the stored
  // one) on the worker's thread; SaveFailed follows when the store refused and no other
  // Load or Save started in between. Returns the new generation.
  quint64 Save(const QByteArray& token);

 Q_SIGNALS:
  void Loaded(quint64 generation, QByteArray token);
  void SaveFailed(quint64 generation);

 private:
  SecretStore& store_;
  QObject* worker_;
  quint64 generation_ = 0;
};

}  // namespace zorvanesse::auth
