#pragma once
// Secrets held in Qt's implicitly shared containers (tokens, passwords, request bodies
// that carry them): zeroing them before their memory is released, so that a later crash
// dump, swap or reuse of the heap does not show them.
//
// Qt containers share one buffer between copies and detach on the first write, so a
// plain write through data() may zero a private copy and leave the buffer that was
// actually used untouched. WipeSecret zeroes only a buffer nobody else holds (a shared
// one is zeroed by its last holder that wipes); WipeSharedSecret zeroes the shared buffer
// itself, for when every holder is being dropped together.
//
// Thread contract: none of its own; the caller owns the container.
#include <string.h>  // explicit_bzero

#include <QByteArray>
#include <QString>

namespace zorvanesse::diagnostics {

// Zeroes `secret`'s bytes when no other container shares them, then empties it.
inline void WipeSecret(QByteArray& secret) {
  if (!secret.isEmpty() && secret.isDetached()) explicit_bzero(secret.data(), size_t(secret.size()));
  secret = QByteArray();
}

inline void WipeSecret(QString& secret) {
  if (!secret.isEmpty() && secret.isDetached())
    explicit_bzero(secret.data(), size_t(secret.size()) * sizeof(QChar));
  secret = QString();
}

// Zeroes the buffer `secret` uses, whoever else shares it, then empties `secret`. Every
// other holder sees zeros afterwards: only for buffers that are ours alone to drop.
inline void WipeSharedSecret(QByteArray& secret) {
  // A buffer of literal or raw data (no header) is read-only memory: left alone.
  if (!secret.isEmpty() && secret.data_ptr().isMutable())
    explicit_bzero(const_cast<char*>(secret.constData()), size_t(secret.size()));
  secret = QByteArray();
}

}  // namespace zorvanesse::diagnostics
