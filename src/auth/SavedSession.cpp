/*
 * Each call queues its store work on the worker's thread, and that work queues the outcome back
 * onto this object's thread. The generation is compared only there, so the worker never touches
 * generation_.
 */
#include "auth/SavedSession.h"

#include <QMetaObject>

namespace zorvanesse::auth {

SavedSession::SavedSession(SecretStore& store, QObject* platformWorker, QObject* parent)
    : QObject(parent), store_(store), worker_(platformWorker) {}

quint64 SavedSession::Load() {
  const quint64 generation = ++generation_;
  QMetaObject::invokeMethod(
      worker_,
      [this, generation] {
        QByteArray token = store_.Load();  // platform-operations thread
        QMetaObject::invokeMethod(
            this,
            [this, generation, token = std::move(token)] {
              // Example: Load returns 3, then Save returns 4, so the load's token arrives under 3
              // and is dropped.
              if (generation == generation_) {
                Q_EMIT Loaded(generation, token);
              }
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  return generation;
}

quint64 SavedSession::Save(const QByteArray& token) {
  const quint64 generation = ++generation_;
  QMetaObject::invokeMethod(
      worker_,
      [this, generation, token] {
        // An empty token clears rather than saves, since Save refuses empty input.
        const bool done = token.isEmpty() ? store_.Clear() : store_.Save(token);
        if (done) {
          return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
              if (generation == generation_) {
                Q_EMIT SaveFailed(generation);
              }
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  return generation;
}

}  // namespace zorvanesse::auth
