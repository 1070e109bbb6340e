#pragma once
// Drives an applications controller with one byte string: a sequence of operations that feed
// it host records (arbitrary control payloads, or well-formed ones that answer its requests so
// that the input reaches deep states), issue window commands and QML calls, advance its clock
// and reset it. After every operation the controller's bounds must hold: at most 32 pending
// requests, at most 16 MiB in pixel assemblies (each within its declared total), at most 256
// windows. Shared by the fuzz target and the test that replays its seeds.
//
// Operation format: one op byte, then its arguments.
//   op % 8 == 0: raw record, u16 length (at most 4096) and that many payload bytes;
//   1: catalog answering the catalog request, 1 byte entry count and version;
//   2: window snapshot answering the subscription, 1 byte window count, version;
//   3: window pixels, stream, frame, total (u16 * 64), offset (u16), length (u16 % 32769);
//   4: LaunchResult for the n-th request the controller sent, status byte;
//   5: window command, window index, action, rect bytes;
//   6: clock advance (byte * 256 ms) and a watchdog pass;
//   7: call: launch, sign out, refresh, video modes, work areas, Start or Reset.
#include <QByteArray>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/records/RecordLayouts.h"
#include "rail/ApplicationsController.h"

namespace zorvan::test {

// A rail control record (header and `payload` as it is, whatever its bytes).
inline QByteArray RailControlRecord(std::span<const std::uint8_t> payload, std::uint64_t sequence) {
  const auto header = zorvan::protocol::MakeRecordHeader(
      zorvan::protocol::MESSAGE_TYPE_RAIL_CONTROL, sequence, std::uint32_t(payload.size()));
  QByteArray record(qsizetype(zorvan::protocol::kRecordHeaderSize + payload.size()), '\0');
  zorvan::protocol::StoreRecord(header, reinterpret_cast<std::uint8_t*>(record.data()));
  if (!payload.empty()) {
    std::memcpy(record.data() + zorvan::protocol::kRecordHeaderSize, payload.data(),
                payload.size());
  }
  return record;
}

class RailControllerHarness {
 public:
  using Controller = zorvanesse::rail::ApplicationsController;
  using Control = zorvan::protocol::rail::Control;
  using ControlKind = zorvan::protocol::rail::ControlKind;

  static constexpr std::size_t kMaxRawPayload = 4096;
  static constexpr std::size_t kMaxSentKept = 64;

  RailControllerHarness() {
    controller_.SetControlSender([this](const QByteArray& bytes) {
      Control out;
      if (zorvan::protocol::rail::DecodeControl(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                        std::size_t(bytes.size())),
              out)) {
        if (sent_.size() >= kMaxSentKept) sent_.erase(sent_.begin());
        sent_.push_back(std::move(out));
      }
      return true;
    });
    controller_.SetClockForTesting([this] { return now_; });
  }

  // Runs the whole input; false when a bound was broken.
  bool Run(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    position_ = 0;
    controller_.Start();
    while (position_ < size_) {
      Step(Byte());
      if (!Holds()) return false;
    }
    controller_.Reset();
    return controller_.PendingCount() == 0 && controller_.Assemblies().Count() == 0;
  }

 private:
  std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t low = Byte();
    return std::uint16_t(low | std::uint16_t(Byte()) << 8);
  }

  // Whether the input got a window list shown at some point (how deep it reached).
 public:
  bool ReachedWindows() const { return reachedWindows_; }

 private:
  bool Holds() {
    if (controller_.WindowsReady() && !controller_.Windows().empty()) reachedWindows_ = true;
    if (controller_.PendingCount() > zorvanesse::rail::kMaxPendingRailRequests) return false;
    if (controller_.Windows().size() > zorvan::protocol::rail::kMaxWindows) return false;
    const auto& assemblies = controller_.Assemblies();
    if (assemblies.ReservedBytes() > zorvanesse::rail::kMaxPixelAssemblyBytes) return false;
    for (std::uint32_t stream = 0; stream < 64; ++stream) {
      const auto* assembly = assemblies.Find(stream);
      if (assembly && assembly->bytes.size() > assembly->totalSize) return false;
    }
    return true;
  }

  std::uint64_t SentId(ControlKind kind) const {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->kind == kind) return it->request_id;
    }
    return 1;
  }

  void Feed(const Control& control) {
    std::vector<std::uint8_t> record;
    if (!zorvan::protocol::rail::EncodeControl(control, ++sequence_, record)) return;
    controller_.HandleControl(
        QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
  }

  Control HostControl(ControlKind kind, std::uint64_t requestId) const {
    Control c;
    c.kind = kind;
    c.request_id = requestId;
    c.session_id = kSession;
    c.snapshot_id = kSnapshot;
    return c;
  }

  zorvan::protocol::rail::WindowState MakeWindow(std::uint64_t id) {
    zorvan::protocol::rail::WindowState w;
    w.id = id;
    w.title = "W" + std::to_string(id);
    const std::uint8_t shape = Byte();
    w.bounds = {std::int32_t(shape) - 100, 40, 200u + shape, 150};
    w.outer_bounds = shape & 1 ? zorvan::protocol::rail::WindowRect{w.bounds.x - 8, 32, w.bounds.width + 16, 166}
                               : zorvan::protocol::rail::WindowRect{};
    w.flags = 0x001 | (shape & 0x6);
    w.dpi = 96;
    w.z_order = std::uint32_t(id - 1);
    w.stream_id = 4 + std::uint32_t(id % 4);
    w.stream_generation = 1 + (Byte() & 1);
    if (shape & 8) w.icon_id = "i" + std::to_string(id % 3);
    return w;
  }

  void Step(std::uint8_t op) {
    switch (op % 8) {
      case 0: {
        const std::size_t length = std::min<std::size_t>(U16(), kMaxRawPayload);
        const std::size_t available = std::min(length, size_ - position_);
        controller_.HandleControl(RailControlRecord({data_ + position_, available}, ++sequence_));
        position_ += available;
        break;
      }
      case 1: {
        Control c = HostControl(ControlKind::Catalog, SentId(ControlKind::CatalogRequest));
        const int count = Byte() % 4;
        for (int i = 0; i < count; ++i) {
          c.entries.push_back({"app" + std::to_string(i), "App " + std::to_string(i), false, {}});
        }
        c.version = Byte();
        Feed(c);
        break;
      }
      case 2: {
        Control c = HostControl(ControlKind::WindowsSnapshot, SentId(ControlKind::WindowsRequest));
        const int count = Byte() % 6;
        for (int i = 1; i <= count; ++i) c.windows.push_back(MakeWindow(std::uint64_t(i)));
        c.version = 1 + Byte();
        if (Byte() & 1) c.icons.push_back({"i1", std::vector<std::uint8_t>(16384, 0x7F)});
        Feed(c);
        break;
      }
      case 3: {
        Control c = HostControl(ControlKind::WindowPixels, 1);
        c.stream_id = 4 + Byte() % 4;
        c.generation = 1 + (Byte() & 1);
        c.frame_number = 1 + Byte() % 4;
        c.key_frame = true;
        c.total_size = std::max<std::uint32_t>(66, std::uint32_t(U16()) * 64);
        c.offset = U16();
        const std::size_t length = 1 + U16() % 32768;
        c.data.assign(length, 0xAB);
        Feed(c);
        break;
      }
      case 4: {
        const std::size_t index = Byte();
        std::uint64_t id = 1;
        if (!sent_.empty()) id = sent_[index % sent_.size()].request_id;
        const std::uint8_t status = Byte();
        Feed([&] {
          Control c = HostControl(ControlKind::LaunchResult, id);
          c.status = status < 128 ? 0 : 0x80070000u | status;
          return c;
        }());
        break;
      }
      case 5: {
        const auto& windows = controller_.Windows();
        const std::uint8_t index = Byte();
        const std::uint64_t id = windows.empty() ? index : windows[index % windows.size()].id;
        const std::uint32_t action = Byte() % 7;
        const zorvan::protocol::rail::WindowRect rect{std::int32_t(Byte()) - 64,
                                                      std::int32_t(Byte()), 1u + U16() % 4000,
                                                      1u + Byte()};
        controller_.SendWindowCommand(id, action, rect);
        break;
      }
      case 6:
        now_ += qint64(Byte()) * 256;
        controller_.CheckTimeouts();
        break;
      case 7:
        switch (Byte() % 8) {
          case 0: controller_.launch(QStringLiteral("app%1").arg(Byte() % 4)); break;
          case 1: controller_.signOutWindows(); break;
          case 2: controller_.refresh(); break;
          case 3: controller_.SetVideoModes(Byte()); break;
          case 4:
            controller_.SetMonitorWorkAreas(
                {{{0, 0, 1920, 1080}, {0, 0, 1920, std::uint32_t(1000 + Byte())}}});
            break;
          case 5: controller_.Start(); break;
          case 6: controller_.Reset(); break;
          default: (void)controller_.entries(); break;
        }
        break;
    }
  }

  static constexpr std::array<std::uint8_t, 16> kSession = {7, 7, 7, 7, 7, 7, 7, 7,
                                                            7, 7, 7, 7, 7, 7, 7, 9};
  static constexpr std::array<std::uint8_t, 16> kSnapshot = {5, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 6};

  Controller controller_;
  std::vector<Control> sent_;
  qint64 now_ = 0;
  std::uint64_t sequence_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
  bool reachedWindows_ = false;
};

}  // namespace zorvan::test
