#pragma once
// The host's monitors of an applications session mirror the client's own displays: the
// same number (at most four), sizes, positions, refresh rates, scale factors and HDR state.
// ClientDisplays enumerates the local displays, compares them with the host's monitors as
// the client last learned them and sends one monitor record at a time (remove, reconfigure,
// create), waiting for the host's answer before the next step. When both sides agree it
// confirms the HDR choice and hands the displays' work areas on.
//
// A host may accept a mode and then settle on a slightly different one (59.94 Hz for a
// requested 60 Hz). The same request is then not sent again for that monitor until the
// display changes or the host's stream configuration of it moves again; this is logged once.
//
// The display enumeration reads QScreen and, on X11, the RandR monitors and modes through
// xcb (exact refresh fractions and pixel geometry). Everything else depends only on the
// list that `enumerator` returns.
//
// Thread contract: GUI thread only (its timers, the screen signals and every call).
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/records/RecordLayouts.h"

class QScreen;

namespace zorvanesse::rail {

// The 60 bytes that follow request_id in a create-monitor record: a mode and 12 reserved
// bytes. A new block holds the defaults of a new display.
struct MonitorBlock {
  zorvan::protocol::MonitorConfiguration mode{};
  std::array<uint8_t, 12> reserved{};
};
static_assert(sizeof(zorvan::protocol::MonitorConfiguration) + 12 == 60);

class ClientDisplays : public QObject {
 public:
  struct WorkArea {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };
  struct Display {
    QString name;            // the name QScreen::name reports for it
    MonitorBlock configuration;
    bool primary = false;
    WorkArea workArea;       // desktop coordinates; all 0 when the system reports none
  };

  static constexpr int kMaxDisplays = 4;
  static constexpr int kMinDisplaySide = 256;
  static constexpr int kMaxDisplaySide = 16384;
  static constexpr int kMinScalePercent = 100;
  static constexpr int kMaxScalePercent = 500;
  static constexpr int kDebounceMs = 150;
  static constexpr int kConfirmTimeoutMs = 15000;
  static constexpr uint32_t kHighestMonitorStream = 3;
  static constexpr uint32_t kChangeMaskMode = 0x0F;
  static constexpr uint32_t kChangeMaskModeAndHdr = 0x9F;

  // Callables the controller fills in after construction; each is called only when set.
  std::function<bool(QByteArray)> sendCallback;
  std::function<QList<Display>()> enumerator;
  std::function<void(QString)> errorCallback;
  std::function<void(bool)> hdrCallback;
  std::function<void(quint32)> streamRemovedCallback;
  std::function<void(std::vector<zorvan::protocol::rail::MonitorWorkArea>)> workAreasCallback;

  ClientDisplays(uint64_t* recordSequence, uint64_t* requestIdCounter, QObject* parent = nullptr);
  ~ClientDisplays() override;

  // The client's active displays: size 256..16384 each way, a known refresh fraction,
  // primary first then by name, at most four.
  static QList<Display> Enumerate();
  // The selection and order Enumerate applies to the displays it found.
  static QList<Display> SelectDisplays(QList<Display> found);
  // A new display's block with the given mode figures (field 17 set as enumeration sets it).
  static MonitorBlock DisplayBlock(uint32_t width, uint32_t height, uint32_t refreshNumerator,
                                   uint32_t refreshDenominator, int32_t x, int32_t y,
                                   double devicePixelRatio);

  // Re-enumerates and starts or continues the convergence.
  void Synchronize();
  // One convergence step.
  void SendConfiguration();
  // The host's answer to the record in flight; true when consumed.
  bool HandleReply(const QByteArray& record, uint16_t type);
  // Ends the current attempt with a message for the user.
  void Fail(const QString& message);
  // Switches mirroring off.
  void Reset();
  // Records the host's stream configuration of a monitor stream (0 to 3), then takes the
  // next step. Only while active.
  void UpdateHostMonitor(uint32_t streamId, const MonitorBlock& configuration);

  // Mirroring is on (an applications session is connected).
  bool active = false;
  bool failed = false;
  bool hdrRequested = false;
  bool hdrConfirmed = false;

  uint64_t RequestInFlight() const { return requestInFlight_; }
  // Shortens the wait for the host's answer (tests only).
  void SetConfirmTimeoutForTesting(int ms) { confirmTimer_.setInterval(ms); }
  const QList<Display>& Displays() const { return displays_; }
  const std::map<uint32_t, MonitorBlock>& HostMonitors() const { return hostMonitors_; }

 private:
  // A request the host accepted for a monitor, and the modes the host ran it at.
  struct Accepted {
    MonitorBlock sent;
    MonitorBlock hostAtAcceptance;
    bool answered = false;   // a stream configuration came after the acceptance
    MonitorBlock hostAnswer;
    bool logged = false;
  };

  void ConnectScreen(QScreen* screen);
  void ScreenChanged();
  // True when the pair (host monitor, display) needs no record: equal, or the host settled
  // on its own mode for exactly this request.
  bool Settled(uint32_t streamId, const MonitorBlock& monitor, const Display& display);
  void SendRecord(QByteArray record, uint64_t requestId);

  uint64_t* recordSequence_;
  uint64_t* requestIdCounter_;
  uint64_t requestInFlight_ = 0;
  bool removalPending_ = false;
  MonitorBlock lastSent_{};
  QTimer debounceTimer_;
  QTimer confirmTimer_;
  QList<Display> displays_;
  std::map<uint32_t, MonitorBlock> hostMonitors_;
  std::map<uint32_t, Accepted> accepted_;
};

}  // namespace zorvanesse::rail
