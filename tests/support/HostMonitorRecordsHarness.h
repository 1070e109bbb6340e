#pragma once
// Drives the display mirror and the discard statistics with host records and local display
// changes decoded from arbitrary bytes; shared by the fuzz target and its fixed-seed test.
// Returns false when an invariant breaks: more than one record sent without an answer in
// between, a record shorter than a header, more than four host monitors or displays, or an
// unbounded statistics list.
// Input: a sequence of operations, each [op] then its bytes:
//   0: a 92-byte stream configuration; 1: a 48-byte monitor result (op bit 0x10 answers the
//   request in flight, bit 0x20 makes it a creation result); 2: a 196-byte encoder-control
//   record; 3: [n] then n & 7 local displays of 12 bytes (width u16, height u16, refresh
//   u32 / u32); 4: the HDR request toggled.
// Thread contract: the thread of the running QCoreApplication.
#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/ClientDisplays.h"
#include "app/FrameDiscardMetrics.h"

namespace zorvan::test {

inline bool HostMonitorRecordsHold(const uint8_t* data, size_t size) {
  using namespace zorvan::protocol;
  using zorvanesse::rail::ClientDisplays;
  using zorvanesse::rail::MonitorBlock;

  struct Reader {
    const uint8_t* data;
    size_t size;
    bool Take(void* out, size_t n) {
      if (size < n) return false;
      std::memcpy(out, data, n);
      data += n;
      size -= n;
      return true;
    }
  };

  uint64_t sequence = 0, requests = 0;
  QList<ClientDisplays::Display> local;
  int unanswered = 0;
  bool held = true;
  zorvanesse::app::FrameDiscardMetrics metrics;
  {
    ClientDisplays displays(&sequence, &requests);
    displays.enumerator = [&] { return ClientDisplays::SelectDisplays(local); };
    displays.sendCallback = [&](QByteArray record) {
      if (record.size() < static_cast<qsizetype>(kRecordHeaderSize) || ++unanswered > 1) held = false;
      return true;
    };
    displays.active = true;
    Reader in{data, size};
    uint8_t op = 0;
    while (held && in.Take(&op, 1)) {
      switch (op & 0x0F) {
        case 0: {
          StreamConfigurationEvent e;
          if (!in.Take(&e, sizeof e)) break;
          MonitorBlock block;
          block.mode = e.configuration;
          std::memcpy(block.reserved.data(), e.local, sizeof e.local);
          displays.UpdateHostMonitor(e.stream_id, block);
          break;
        }
        case 1: {
          QByteArray record(static_cast<qsizetype>(sizeof(MonitorResult)), Qt::Uninitialized);
          if (!in.Take(record.data(), sizeof(MonitorResult))) break;
          if (op & 0x10) {
            const uint64_t id = displays.RequestInFlight();
            std::memcpy(record.data() + 24, &id, sizeof id);
          }
          const uint16_t type = (op & 0x20) ? MESSAGE_TYPE_CREATE_MONITOR_RESULT
                                            : MESSAGE_TYPE_MONITOR_RESULT;
          if (displays.HandleReply(record, type)) unanswered = 0;
          break;
        }
        case 2: {
          QByteArray record(196, Qt::Uninitialized);
          if (!in.Take(record.data(), 196)) break;
          metrics.UpdateEncoderControl(record, 1000);
          const zorvan::FrameDiscardCounters::Totals totals{};
          if (metrics.Metrics(totals, 2000).size() > 18 + 13 * 256) held = false;
          break;
        }
        case 3: {
          uint8_t n = 0;
          if (!in.Take(&n, 1)) break;
          local.clear();
          for (int i = 0; i < (n & 7); ++i) {
            uint16_t w = 0, h = 0;
            uint32_t num = 0, den = 0;
            if (!in.Take(&w, 2) || !in.Take(&h, 2) || !in.Take(&num, 4) || !in.Take(&den, 4)) break;
            ClientDisplays::Display d;
            d.name = QString::number(i);
            d.primary = i == 0;
            d.configuration = ClientDisplays::DisplayBlock(w, h, num, den, i * 4096, 0, 1.0);
            local.append(d);
          }
          displays.Synchronize();
          break;
        }
        case 4:
          displays.hdrRequested = !displays.hdrRequested;
          displays.Synchronize();
          break;
        default:
          break;
      }
      if (displays.failed) unanswered = 0;
      QCoreApplication::processEvents();
      if (displays.HostMonitors().size() > 4 || displays.Displays().size() > 4) held = false;
    }
  }
  QCoreApplication::processEvents();
  return held;
}

}  // namespace zorvan::test
