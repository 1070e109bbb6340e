#pragma once
// A recording InputRecordSink for the input tests: every batch handed over, split into
// its records, with the channel and the coalesce flag; connected and accepting unless
// told otherwise. GUI thread.
#include <QByteArray>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/records/RecordLayouts.h"
#include "input/InputRecordSink.h"

namespace zorvanesse::input::test {

struct SentBatch {
  bool keyboard = false;
  bool coalesce = false;
  QByteArray bytes;
};

class FakeInputSink : public InputRecordSink {
 public:
  bool connected = true;
  bool accept = true;
  std::vector<SentBatch> batches;
  std::function<void()> onSend;  // runs inside each send, before it returns

  bool IsConnected() const override { return connected; }
  bool SendKeyboard(const QByteArray& records) override { return Record(true, false, records); }
  bool SendMouse(const QByteArray& records, bool coalesce) override { return Record(false, coalesce, records); }

  // Every record sent so far, in order, as (type, bytes).
  std::vector<QByteArray> Records() const {
    std::vector<QByteArray> out;
    for (const SentBatch& batch : batches) {
      qsizetype at = 0;
      while (batch.bytes.size() - at >= 24) {
        const auto header = zorvan::protocol::LoadRecord<zorvan::protocol::RecordHeader>(
            reinterpret_cast<const std::uint8_t*>(batch.bytes.constData() + at));
        const qsizetype length = header.fixed_size + static_cast<qsizetype>(header.trailing_size);
        if (length < 24 || length > batch.bytes.size() - at) break;
        out.push_back(batch.bytes.mid(at, length));
        at += length;
      }
    }
    return out;
  }

  template <typename T>
  std::vector<T> RecordsOf() const {
    std::vector<T> out;
    for (const QByteArray& record : Records()) {
      const auto header = zorvan::protocol::LoadRecord<zorvan::protocol::RecordHeader>(
          reinterpret_cast<const std::uint8_t*>(record.constData()));
      if (header.type == T::kType && record.size() >= static_cast<qsizetype>(sizeof(T))) {
        out.push_back(zorvan::protocol::LoadRecord<T>(reinterpret_cast<const std::uint8_t*>(record.constData())));
      }
    }
    return out;
  }

 private:
  bool Record(bool keyboard, bool coalesce, const QByteArray& records) {
    if (!connected || !accept) return false;
    batches.push_back({keyboard, coalesce, records});
    if (onSend) onSend();
    return true;
  }
};

}  // namespace zorvanesse::input::test
