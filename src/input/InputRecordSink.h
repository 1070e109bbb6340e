#pragma once
// Where the input controller hands finished input records: the session transport's input
// queue. Keyboard records go on the keyboard channel, pointer records on the mouse
// channel. `records` is one record or several concatenated records sent as one batch.
// IsConnected is read on the GUI thread without a lock (an atomic flag of the transport);
// the two sends are called on the GUI thread and return false when the transport refuses
// the records (not connected, stale connection attempt, queue full). The sink may keep
// the QByteArray (implicitly shared); the controller never changes bytes it handed over.
#include <QByteArray>

namespace zorvanesse::input {

class InputRecordSink {
 public:
  virtual ~InputRecordSink() = default;
  virtual bool IsConnected() const = 0;
  // Keyboard channel; never coalesced.
  virtual bool SendKeyboard(const QByteArray& records) = 0;
  // Mouse channel; with coalesce true the queue may replace a queued button-less pointer
  // record of the same stream and buttons by this one.
  virtual bool SendMouse(const QByteArray& records, bool coalesce) = 0;
};

}  // namespace zorvanesse::input
