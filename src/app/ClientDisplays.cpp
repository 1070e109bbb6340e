/*
 * Mirrors the local displays onto the host's monitors as a loop of single requests. Screen signals
 * restart a debounce timer whose timeout calls Synchronize, which re-enumerates, stamps the HDR
 * fields, reduces the refresh fractions and calls SendConfiguration. That step sends at most one
 * remove, reconfigure or create record, marks it in flight and arms the confirm timer. HandleReply
 * clears the in-flight id on a matching result, updates hostMonitors_ and accepted_, and queues
 * the next step, while UpdateHostMonitor feeds in the host's own view of each stream. Fail halts
 * the loop until Synchronize clears failed, and Reset switches it off.
 */
#include "app/ClientDisplays.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "app/DisplayEnumeration.h"
#include "diagnostics/Logging.h"

namespace zorvanesse::rail {

namespace {

using zorvan::protocol::CreateMonitorRequest;
using zorvan::protocol::MakeRecordHeader;
using zorvan::protocol::MonitorConfiguration;
using zorvan::protocol::ReconfigureMonitorRequest;
using zorvan::protocol::RemoveMonitorRequest;
using zorvan::protocol::MonitorResult;

// A reduced numerator or denominator above this limit is rounded to thousandths of a hertz instead
// of being kept exact.
constexpr uint32_t kExactFractionLimit = 1000000;
constexpr uint64_t kRoundedDenominator = 1000;
constexpr uint8_t kHevcCodec = 2;
constexpr uint8_t kHdrBitDepth = 10;
constexpr uint8_t kSdrBitDepth = 8;

const char kSendFailedText[] = "Could not synchronize the client displays.";
const char kRejectedText[] = "The host rejected the client display configuration (%1).";
const char kTimeoutText[] = "The host did not confirm the client display configuration.";

// Reduces a refresh fraction by its greatest common divisor; a fraction that stays finer
// than a millionth (and lies between 1 and 1000 Hz) is rounded to thousandths first.
void ReduceRefresh(MonitorConfiguration& mode) {
  uint64_t n = mode.frame_rate_numerator;
  uint64_t d = mode.frame_rate_denominator;
  // Zero fractions are left untouched; SelectDisplays already drops such displays.
  if (n == 0 || d == 0) return;
  uint64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  // Example: 59940059/1000000 has a gcd of 1 and a numerator over the limit, and it lies between 1
  // and 1000 Hz. It becomes (59940059000 + 500000) / 1000000 = 59940 over 1000, which reduces by
  // 20 to 2997/50. By contrast, 60000/1001 stays exact.
  if ((n > kExactFractionLimit || d > kExactFractionLimit) && n >= d && n <= 1000 * d) {
    // Adding d/2 rounds halves up. The 64-bit product cannot overflow because n started as a
    // 32-bit value.
    n = (n * kRoundedDenominator + d / 2) / d;
    d = kRoundedDenominator;
    g = std::gcd(n, d);
    n /= g;
    d /= g;
  }
  // After rounding, n is at most 1000000 and d is 1000, and otherwise both only shrank, so both
  // fit back into 32 bits.
  mode.frame_rate_numerator = static_cast<uint32_t>(n);
  mode.frame_rate_denominator = static_cast<uint32_t>(d);
}

// The fields a display decides about a host monitor, compared as the mirror compares them
// (refresh fractions cross-multiplied).
bool SameMode(const MonitorConfiguration& a, const MonitorConfiguration& b) {
  // Bit depth, codec and the other fields are deliberately ignored. Refresh is compared as 64-bit
  // cross products, so 60/1 equals 120/2 without overflow.
  return a.width == b.width && a.height == b.height && a.desktop_x == b.desktop_x &&
         a.desktop_y == b.desktop_y && a.value_7 == b.value_7 && a.hdr == b.hdr &&
         uint64_t(a.frame_rate_numerator) * b.frame_rate_denominator ==
             uint64_t(a.frame_rate_denominator) * b.frame_rate_numerator;
}

// The buffer has the record's in-memory size and is left uninitialized for StoreRecord to write.
template <typename Record>
QByteArray RecordBytes(const Record& record) {
  QByteArray bytes(static_cast<qsizetype>(sizeof(Record)), Qt::Uninitialized);
  zorvan::protocol::StoreRecord(record, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace

// Both counters are held by pointer and incremented in place for every record sent, so they must
// outlive this object.
ClientDisplays::ClientDisplays(uint64_t* recordSequence, uint64_t* requestIdCounter,
                               QObject* parent)
    : QObject(parent), recordSequence_(recordSequence), requestIdCounter_(requestIdCounter) {
  enumerator = &ClientDisplays::Enumerate;
  debounceTimer_.setSingleShot(true);
  debounceTimer_.setInterval(kDebounceMs);
  // A burst of screen signals within the debounce interval leads to a single Synchronize.
  QObject::connect(&debounceTimer_, &QTimer::timeout, this, [this] { Synchronize(); });
  confirmTimer_.setSingleShot(true);
  confirmTimer_.setInterval(kConfirmTimeoutMs);
  // If no matching reply arrives in time, the attempt fails with the timeout message.
  QObject::connect(&confirmTimer_, &QTimer::timeout, this,
                   [this] { Fail(QString::fromLatin1(kTimeoutText)); });
  // Under a plain QCoreApplication no screen signals are connected, so only explicit Synchronize
  // calls enumerate.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    for (QScreen* screen : QGuiApplication::screens()) ConnectScreen(screen);
    // The new screen is connected first so that its later changes also restart the debounce.
    QObject::connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
      ConnectScreen(screen);
      ScreenChanged();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, this, [this] { ScreenChanged(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, this,
                     [this] { ScreenChanged(); });
  }
}

ClientDisplays::~ClientDisplays() = default;

void ClientDisplays::ConnectScreen(QScreen* screen) {
  auto changed = [this] { ScreenChanged(); };
  QObject::connect(screen, &QScreen::geometryChanged, this, changed);
  QObject::connect(screen, &QScreen::availableGeometryChanged, this, changed);
  QObject::connect(screen, &QScreen::refreshRateChanged, this, changed);
  QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, changed);
  QObject::connect(screen, &QScreen::orientationChanged, this, changed);
}

// Screen changes are ignored while mirroring is off. Restarting the running single-shot timer
// pushes its timeout out again.
void ClientDisplays::ScreenChanged() {
  if (active) debounceTimer_.start();
}

MonitorBlock ClientDisplays::DisplayBlock(uint32_t width, uint32_t height,
                                          uint32_t refreshNumerator,
                                          uint32_t refreshDenominator, int32_t x, int32_t y,
                                          double devicePixelRatio) {
  MonitorBlock block;
  block.mode.width = width;
  block.mode.height = height;
  block.mode.frame_rate_numerator = refreshNumerator;
  block.mode.frame_rate_denominator = refreshDenominator;
  block.mode.desktop_x = x;
  block.mode.desktop_y = y;
  // Example: a ratio of 1.25 gives 125, 0.75 gives 75 and is clamped to 100, 6.0 gives 600 and is
  // clamped to 500, and a NaN percent falls back to 100.
  const double percent = std::round(devicePixelRatio * 100.0);  // half away from zero
  block.mode.value_7 = static_cast<uint32_t>(std::clamp(
      std::isfinite(percent) ? percent : double(kMinScalePercent), double(kMinScalePercent),
      double(kMaxScalePercent)));
  block.mode.value_17 = 1;
  return block;
}

QList<ClientDisplays::Display> ClientDisplays::SelectDisplays(QList<Display> found) {
  QList<Display> kept;
  for (Display& d : found) {
    const MonitorConfiguration& m = d.configuration.mode;
    if (m.frame_rate_numerator == 0 || m.frame_rate_denominator == 0) continue;
    if (m.width < kMinDisplaySide || m.width > kMaxDisplaySide) continue;
    if (m.height < kMinDisplaySide || m.height > kMaxDisplaySide) continue;
    // Among displays sharing a name, only the first in enumeration order is kept.
    const bool duplicate = std::any_of(kept.cbegin(), kept.cend(),
                                       [&](const Display& k) { return k.name == d.name; });
    if (duplicate) continue;
    kept.append(std::move(d));
  }
  // The names are unique after deduplication, so this unstable sort still yields one fixed order.
  std::sort(kept.begin(), kept.end(), [](const Display& a, const Display& b) {
    if (a.primary != b.primary) return a.primary;
    return a.name < b.name;
  });
  // Trimming happens after sorting, so a primary display is never cut.
  if (kept.size() > kMaxDisplays) kept.resize(kMaxDisplays);
  return kept;
}

QList<ClientDisplays::Display> ClientDisplays::Enumerate() {
  QList<Display> found;
  for (const app::DisplayMode& mode : app::EnumerateDisplayModes()) {
    Display display;
    display.name = mode.name;
    display.primary = mode.primary;
    display.configuration =
        DisplayBlock(mode.width, mode.height, mode.refreshNumerator, mode.refreshDenominator,
                     mode.x, mode.y, mode.devicePixelRatio);
    display.workArea = {mode.workArea.x(), mode.workArea.y(), mode.workArea.width(),
                        mode.workArea.height()};
    found.append(display);
  }
  return SelectDisplays(std::move(found));
}

void ClientDisplays::Synchronize() {
  if (!active) return;
  // A null enumerator behaves like an empty enumeration.
  QList<Display> list = enumerator ? enumerator() : QList<Display>{};
  // With no displays, the previous displays_ and failed flag are kept, so a failed attempt is not
  // restarted.
  if (list.isEmpty()) return;
  for (Display& d : list) {
    MonitorConfiguration& m = d.configuration.mode;
    m.hdr = hdrRequested ? 1 : 0;
    m.bit_depth = hdrRequested ? kHdrBitDepth : kSdrBitDepth;
    // Under SDR, the codec the display block already holds is left as it is.
    if (hdrRequested) m.codec = kHevcCodec;
    ReduceRefresh(m);
  }
  displays_ = std::move(list);
  // Clearing failed is what lets SendConfiguration run again after Fail.
  failed = false;
  SendConfiguration();
}

bool ClientDisplays::Settled(uint32_t streamId, const MonitorBlock& monitor,
                             const Display& display) {
  // Example: the display asked for 60/1 and the host accepted it, then reported 2997/50. Here the
  // monitor differs from the display, but the accepted entry's sent mode equals the display and
  // the monitor equals hostAnswer, so nothing is resent.
  if (SameMode(monitor.mode, display.configuration.mode)) return true;
  auto it = accepted_.find(streamId);
  if (it == accepted_.end()) return false;
  Accepted& a = it->second;
  // If the display has changed since the accepted request, that acceptance no longer counts.
  if (!SameMode(a.sent.mode, display.configuration.mode)) return false;
  const bool hostAsAccepted = SameMode(monitor.mode, a.hostAtAcceptance.mode) ||
                              (a.answered && SameMode(monitor.mode, a.hostAnswer.mode));
  if (!hostAsAccepted) return false;
  // The log line appears once per accepted entry, because HandleReply replaces the entry with a
  // fresh one.
  if (!a.logged) {
    a.logged = true;
    const MonitorConfiguration& h = monitor.mode;
    const MonitorConfiguration& s = a.sent.mode;
    qCInfo(diagnostics::AppLogCategory()).nospace()
        << "Host monitor " << streamId << " runs " << h.width << "x" << h.height << " at "
        << h.frame_rate_numerator << "/" << h.frame_rate_denominator << " Hz after accepting "
        << s.width << "x" << s.height << " at " << s.frame_rate_numerator << "/"
        << s.frame_rate_denominator
        << " Hz; not requesting it again until the display or the host's mode changes";
  }
  return true;
}

void ClientDisplays::SendConfiguration() {
  // Only one request is ever in flight. Nothing is sent until at least one host monitor is known,
  // so a create always follows some host report.
  if (!active || failed || requestInFlight_ != 0 || hostMonitors_.empty() || displays_.isEmpty()) {
    return;
  }
  auto nextSequence = [this] { return ++*recordSequence_; };
  auto nextRequest = [this] { return ++*requestIdCounter_; };

  // Surplus host monitors are removed first, highest stream id first. Example: with streams 0, 1
  // and 2 and two displays, stream 2 is removed.
  if (hostMonitors_.size() > static_cast<size_t>(displays_.size())) {
    const uint32_t stream = hostMonitors_.rbegin()->first;
    RemoveMonitorRequest record;
    record.header = MakeRecordHeader(RemoveMonitorRequest::kType, nextSequence());
    record.request_id = nextRequest();
    record.stream_id = stream;
    // This tells HandleReply to erase the returned stream rather than record an acceptance.
    removalPending_ = true;
    SendRecord(RecordBytes(record), record.request_id);
    return;
  }

  int k = 0;
  // The n-th stream in ascending id order is paired with the n-th display. The removal phase
  // ensures there are no more streams than displays, so the index stays in range.
  for (const auto& [stream, monitor] : hostMonitors_) {
    const Display& display = displays_[k++];
    if (Settled(stream, monitor, display)) continue;
    const MonitorConfiguration& want = display.configuration.mode;
    ReconfigureMonitorRequest record;
    record.header = MakeRecordHeader(ReconfigureMonitorRequest::kType, nextSequence());
    record.request_id = nextRequest();
    record.stream_id = stream;
    // The copy starts from the host's current block, so fields not overwritten below, including
    // the reserved bytes, are echoed back unchanged.
    MonitorBlock block = monitor;
    MonitorConfiguration& m = block.mode;
    m.width = want.width;
    m.height = want.height;
    m.frame_rate_numerator = want.frame_rate_numerator;
    m.frame_rate_denominator = want.frame_rate_denominator;
    m.desktop_x = want.desktop_x;
    m.desktop_y = want.desktop_y;
    m.value_7 = want.value_7;
    record.change_mask = kChangeMaskMode;
    // HDR fields are sent, with the wider mask, only when the HDR state differs from the host's.
    if (m.hdr != want.hdr) {
      m.hdr = want.hdr;
      m.bit_depth = want.bit_depth;
      if (want.hdr != 0) m.codec = kHevcCodec;
      record.change_mask = kChangeMaskModeAndHdr;
    }
    record.configuration = block.mode;
    std::memcpy(record.local, block.reserved.data(), block.reserved.size());
    removalPending_ = false;
    // HandleReply records lastSent_ as the request the host accepted.
    lastSent_ = block;
    SendRecord(RecordBytes(record), record.request_id);
    return;
  }

  if (static_cast<size_t>(displays_.size()) > hostMonitors_.size()) {
    // Missing monitors are created one per round trip, for the first display not yet paired.
    const Display& display = displays_[static_cast<qsizetype>(hostMonitors_.size())];
    CreateMonitorRequest record;
    record.header = MakeRecordHeader(CreateMonitorRequest::kType, nextSequence());
    record.request_id = nextRequest();
    record.configuration = display.configuration.mode;
    removalPending_ = false;
    lastSent_ = display.configuration;
    SendRecord(RecordBytes(record), record.request_id);
    return;
  }

  // Converged: nothing to send.
  hdrConfirmed = hdrRequested;
  if (workAreasCallback) {
    std::vector<zorvan::protocol::rail::MonitorWorkArea> areas;
    areas.reserve(static_cast<size_t>(displays_.size()));
    for (const Display& d : displays_) {
      const MonitorConfiguration& m = d.configuration.mode;
      zorvan::protocol::rail::MonitorWorkArea area;
      area.monitor = {m.desktop_x, m.desktop_y, m.width, m.height};
      // A display without a reported work area uses its whole monitor rectangle.
      if (d.workArea.width != 0 && d.workArea.height != 0) {
        area.work_area = {d.workArea.x, d.workArea.y, static_cast<uint32_t>(d.workArea.width),
                          static_cast<uint32_t>(d.workArea.height)};
      } else {
        area.work_area = area.monitor;
      }
      areas.push_back(area);
    }
    workAreasCallback(std::move(areas));
  }
}

void ClientDisplays::SendRecord(QByteArray record, uint64_t requestId) {
  // The id is set before the callback; when sending fails, Fail clears it again.
  requestInFlight_ = requestId;
  if (!sendCallback || !sendCallback(std::move(record))) {
    Fail(QString::fromLatin1(kSendFailedText));
    return;
  }
  confirmTimer_.start();
}

// Returns false for records that are not a result of the request in flight, leaving them to other
// handlers.
bool ClientDisplays::HandleReply(const QByteArray& record, uint16_t type) {
  if (!active || requestInFlight_ == 0) return false;
  if (type != zorvan::protocol::MESSAGE_TYPE_CREATE_MONITOR_RESULT &&
      type != zorvan::protocol::MESSAGE_TYPE_MONITOR_RESULT) {
    return false;
  }
  // The size check comes before LoadRecord reads sizeof(MonitorResult) bytes.
  if (record.size() != static_cast<qsizetype>(sizeof(MonitorResult))) return false;
  // Both result layouts carry request_id, status and stream_id at the same offsets.
  const auto result =
      zorvan::protocol::LoadRecord<MonitorResult>(reinterpret_cast<const uint8_t*>(record.data()));
  // Stale or foreign replies are ignored, and the confirm timer keeps running.
  if (result.request_id != requestInFlight_) return false;

  confirmTimer_.stop();
  requestInFlight_ = 0;
  // A stream id above 3 counts as a rejection even when the status is 0.
  if (result.status != 0 || result.stream_id > kHighestMonitorStream) {
    Fail(QString::fromLatin1(kRejectedText).arg(result.status));
    return true;
  }
  const uint32_t stream = result.stream_id;
  if (!removalPending_) {
    // For a reconfigure the host's entry already exists and is kept. For a create, the sent block
    // becomes the host's entry. accepted_ is always overwritten.
    auto [at, inserted] = hostMonitors_.try_emplace(stream, lastSent_);
    Accepted accepted;
    accepted.sent = lastSent_;
    accepted.hostAtAcceptance = at->second;
    accepted_[stream] = accepted;
  } else {
    hostMonitors_.erase(stream);
    accepted_.erase(stream);
    if (streamRemovedCallback) streamRemovedCallback(stream);
  }
  // The next step is queued on the event loop, so it runs after this reply has been fully handled.
  QTimer::singleShot(0, this, [this] { SendConfiguration(); });
  return true;
}

void ClientDisplays::UpdateHostMonitor(uint32_t streamId, const MonitorBlock& configuration) {
  // Updates for streams above 3 are dropped, matching the rejection rule in HandleReply.
  if (!active || streamId > kHighestMonitorStream) return;
  hostMonitors_[streamId] = configuration;
  if (auto it = accepted_.find(streamId); it != accepted_.end()) {
    Accepted& a = it->second;
    // The first host configuration that differs from the one at acceptance becomes the answer; a
    // later move away from that answer erases the entry.
    if (!a.answered) {
      if (!SameMode(configuration.mode, a.hostAtAcceptance.mode)) {
        a.answered = true;
        a.hostAnswer = configuration;
      }
    } else if (!SameMode(configuration.mode, a.hostAnswer.mode)) {
      // The host moved away from the mode it settled on: the request may be made again.
      accepted_.erase(it);
    }
  }
  // A host update can start the next step, but the in-flight guard holds it back while a request
  // is pending.
  SendConfiguration();
}

void ClientDisplays::Fail(const QString& message) {
  failed = true;
  requestInFlight_ = 0;
  confirmTimer_.stop();
  if (errorCallback) errorCallback(message);
  // When the requested HDR state was never confirmed, the callback reports the state actually in
  // effect.
  if (hdrConfirmed != hdrRequested && hdrCallback) hdrCallback(hdrConfirmed);
}

void ClientDisplays::Reset() {
  // hdrRequested and the callbacks are kept, so the next session starts with the same choices and
  // wiring.
  active = false;
  failed = false;
  requestInFlight_ = 0;
  hdrConfirmed = false;
  hostMonitors_.clear();
  accepted_.clear();
  displays_.clear();
  debounceTimer_.stop();
  confirmTimer_.stop();
}

}  // namespace zorvanesse::rail
