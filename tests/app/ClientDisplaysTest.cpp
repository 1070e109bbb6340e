// The display mirror against a scripted host: the record sequence of a round (removals
// from the highest stream down, reconfigurations in stream order, creations one by one),
// the bytes of each record, refresh fractions, HDR refused and rolled back, the answers
// that are not consumed, and a host that settles on a slightly different mode.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <numeric>

#include "app/ClientDisplays.h"
#include "app/DisplayEnumeration.h"

namespace zorvanesse::rail {
namespace {

using namespace zorvan::protocol;
using Display = ClientDisplays::Display;
using zorvan::protocol::rail::MonitorWorkArea;
using zorvan::protocol::rail::WindowRect;

// Builds a local display through ClientDisplays::DisplayBlock at a device pixel ratio of 1.0, so
// value_7 is 100 as SelectionAndScale shows. The position defaults to the origin, and the display
// is not primary unless asked.
Display MakeDisplay(const char* name, uint32_t w, uint32_t h, uint32_t num, uint32_t den,
                    int32_t x = 0, int32_t y = 0, bool primary = false) {
  Display d;
  d.name = QString::fromLatin1(name);
  d.configuration = ClientDisplays::DisplayBlock(w, h, num, den, x, y, 1.0);
  d.primary = primary;
  return d;
}

// Fills the fields the mirror compares plus a bitrate. ThreeDisplaysAgainstOneHostMonitor checks
// that a reconfigure echoes this bitrate back, so the mirror's record keeps the host's other
// fields.
MonitorBlock HostBlock(uint32_t w, uint32_t h, uint32_t num, uint32_t den, int32_t x = 0,
                       int32_t y = 0) {
  MonitorBlock b;
  b.mode.width = w;
  b.mode.height = h;
  b.mode.frame_rate_numerator = num;
  b.mode.frame_rate_denominator = den;
  b.mode.desktop_x = x;
  b.mode.desktop_y = y;
  b.mode.bitrate_bps = 35000000;  // the host's own choice; never overwritten by the mirror
  return b;
}

// One sent record as Parse decodes it. streamId, changeMask and mode stay zero when the record
// type does not carry them, and size is the byte length of the whole record.
struct Sent {
  RecordHeader header{};
  uint64_t requestId = 0;
  uint32_t streamId = 0;
  uint32_t changeMask = 0;
  MonitorConfiguration mode{};
  qsizetype size = 0;
};

class ClientDisplaysTest : public ::testing::Test {
 protected:
  // Every callback records into the fixture's vectors, and enumerator returns local. Tests
  // therefore change the displays by assigning local and calling Synchronize, and each test starts
  // with active set.
  void SetUp() override {
    displays.enumerator = [this] { return local; };
    displays.sendCallback = [this](QByteArray record) {
      if (!accept) return false;
      records.push_back(Parse(record));
      return true;
    };
    displays.errorCallback = [this](QString text) { errors.push_back(text); };
    displays.hdrCallback = [this](bool hdr) { hdrRestored.push_back(hdr); };
    displays.streamRemovedCallback = [this](quint32 stream) { removed.push_back(stream); };
    displays.workAreasCallback = [this](std::vector<MonitorWorkArea> areas) {
      workAreas.push_back(std::move(areas));
    };
    displays.active = true;
  }

  // Decodes by fixed offsets: the request id sits at 24 for every type. A create carries its
  // configuration at 32; a reconfigure carries the stream at 32, the change mask at 36 and the
  // configuration at 40. Any other type, here a removal, carries only the stream at 32.
  static Sent Parse(const QByteArray& bytes) {
    Sent s;
    s.size = bytes.size();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    s.header = LoadRecord<RecordHeader>(p);
    s.requestId = LoadRecord<uint64_t>(p + 24);
    if (s.header.type == MESSAGE_TYPE_CREATE_MONITOR) {
      s.mode = LoadRecord<MonitorConfiguration>(p + 32);
    } else if (s.header.type == MESSAGE_TYPE_RECONFIGURE_MONITOR) {
      s.streamId = LoadRecord<uint32_t>(p + 32);
      s.changeMask = LoadRecord<uint32_t>(p + 36);
      s.mode = LoadRecord<MonitorConfiguration>(p + 40);
    } else {
      s.streamId = LoadRecord<uint32_t>(p + 32);
    }
    return s;
  }

  // Builds a host reply in wire form. In these tests a zero status with a stream of 3 or less is
  // accepted, while a nonzero status or a higher stream is reported as a refusal.
  static QByteArray Answer(uint16_t type, uint64_t requestId, uint32_t status, uint32_t stream) {
    MonitorResult r;
    r.header = MakeRecordHeader(static_cast<MessageType>(type), 99);
    r.request_id = requestId;
    r.status = status;
    r.stream_id = stream;
    QByteArray bytes(sizeof r, Qt::Uninitialized);
    StoreRecord(r, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  }

  // Answers the record in flight and lets the queued next step run.
  void Accept(uint32_t stream, uint32_t status = 0) {
    // An ASSERT in a void helper only leaves the helper; the calling test carries on and fails on
    // its own later checks.
    ASSERT_FALSE(records.empty());
    // Creates are answered with CREATE_MONITOR_RESULT, and reconfigures and removals with
    // MONITOR_RESULT. HandleReply gets the same type, because a mismatched type is not consumed.
    const uint16_t type = records.back().header.type == MESSAGE_TYPE_CREATE_MONITOR
                              ? MESSAGE_TYPE_CREATE_MONITOR_RESULT
                              : MESSAGE_TYPE_MONITOR_RESULT;
    ASSERT_TRUE(displays.HandleReply(Answer(type, records.back().requestId, status, stream), type));
    QCoreApplication::processEvents();
  }

  // The mirror advances these counters before each record, so the first record carries sequence 11
  // and request id 501.
  uint64_t sequence = 10;
  uint64_t requestIds = 500;
  ClientDisplays displays{&sequence, &requestIds};
  QList<Display> local;
  // Cleared to make sendCallback refuse the record, which the mirror reports as a failed
  // synchronisation.
  bool accept = true;
  std::vector<Sent> records;
  std::vector<QString> errors;
  std::vector<bool> hdrRestored;
  std::vector<quint32> removed;
  std::vector<std::vector<MonitorWorkArea>> workAreas;
};

// One host monitor against three displays: display 0 is reconfigured on stream 0, then B and C are
// created in list order. Work areas are reported once, after the last acceptance.
TEST_F(ClientDisplaysTest, ThreeDisplaysAgainstOneHostMonitor) {
  local = {MakeDisplay("A", 2560, 1440, 60, 1, 0, 0, true), MakeDisplay("B", 1920, 1080, 60, 1, 2560, 0),
           MakeDisplay("C", 1280, 1024, 75, 1, -1280, 0)};
  local[0].workArea = {0, 0, 2560, 1400};
  displays.Synchronize();
  EXPECT_TRUE(records.empty()) << "no host monitor announced yet";
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));

  // Host monitor 0 differs from display 0: reconfigured first.
  ASSERT_EQ(records.size(), 1u);
  const Sent& reconfigure = records[0];
  // A reconfigure is 100 bytes and its header states that size, with flags 0x02 and no trailing
  // bytes.
  EXPECT_EQ(reconfigure.size, 100);
  EXPECT_EQ(reconfigure.header.magic, kRecordMagic);
  EXPECT_EQ(reconfigure.header.version, 1);
  EXPECT_EQ(reconfigure.header.type, MESSAGE_TYPE_RECONFIGURE_MONITOR);
  EXPECT_EQ(reconfigure.header.fixed_size, 100);
  EXPECT_EQ(reconfigure.header.flags, 0x02);
  EXPECT_EQ(reconfigure.header.trailing_size, 0u);
  EXPECT_EQ(reconfigure.header.sequence, 11u);
  EXPECT_EQ(reconfigure.requestId, 501u);
  EXPECT_EQ(displays.RequestInFlight(), 501u);
  EXPECT_EQ(reconfigure.streamId, 0u);
  // Without HDR the change mask is 0x0F; HdrRefusedIsRolledBack shows 0x9F once HDR is requested.
  EXPECT_EQ(reconfigure.changeMask, 0x0Fu);
  EXPECT_EQ(reconfigure.mode.width, 2560u);
  EXPECT_EQ(reconfigure.mode.height, 1440u);
  EXPECT_EQ(reconfigure.mode.bitrate_bps, 35000000u) << "the host's other fields are kept";
  Accept(0);

  // Then the missing monitors are created, one answer at a time.
  ASSERT_EQ(records.size(), 2u);
  // A create is 92 bytes: it has no stream id or change mask, so its configuration starts 8 bytes
  // earlier than in a reconfigure.
  EXPECT_EQ(records[1].size, 92);
  EXPECT_EQ(records[1].header.type, MESSAGE_TYPE_CREATE_MONITOR);
  EXPECT_EQ(records[1].header.fixed_size, 92);
  EXPECT_EQ(records[1].header.sequence, 12u);
  EXPECT_EQ(records[1].mode.width, 1920u);
  EXPECT_EQ(records[1].mode.desktop_x, 2560);
  EXPECT_EQ(records[1].mode.value_17, 1u);
  Accept(1);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].header.type, MESSAGE_TYPE_CREATE_MONITOR);
  EXPECT_EQ(records[2].mode.width, 1280u);
  EXPECT_EQ(records[2].mode.frame_rate_numerator, 75u);
  // The work-area report waits for the whole round, so nothing is reported while C is still
  // pending.
  EXPECT_TRUE(workAreas.empty());
  Accept(2);

  EXPECT_EQ(records.size(), 3u);
  ASSERT_EQ(workAreas.size(), 1u);
  const auto& areas = workAreas[0];
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(areas[0].monitor, (WindowRect{0, 0, 2560, 1440}));
  EXPECT_EQ(areas[0].work_area, (WindowRect{0, 0, 2560, 1400}));
  // Display C has no work area of its own, so its monitor rectangle at x=-1280 is used in its
  // place.
  EXPECT_EQ(areas[2].work_area, (WindowRect{-1280, 0, 1280, 1024})) << "no work area: the monitor";
  EXPECT_TRUE(errors.empty());
}

// Four host streams against two displays: removals go from the highest stream down, each waiting
// for the previous answer, and streamRemovedCallback sees 3, then 2.
TEST_F(ClientDisplaysTest, SurplusHostMonitorsAreRemovedFromTheHighestStream) {
  local = {MakeDisplay("A", 1920, 1080, 60, 1, 0, 0, true), MakeDisplay("B", 1920, 1080, 60, 1, 1920)};
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  displays.UpdateHostMonitor(1, HostBlock(1920, 1080, 60, 1, 1920));
  ASSERT_EQ(records.size(), 1u) << "a reply is awaited before the next record";
  displays.UpdateHostMonitor(2, HostBlock(1920, 1080, 60, 1, 3840));
  displays.UpdateHostMonitor(3, HostBlock(1920, 1080, 60, 1, 5760));
  // The create for display 1 was sent before streams 1 to 3 were known; its answer names
  // stream 1, which exists already.
  EXPECT_EQ(records[0].header.type, MESSAGE_TYPE_CREATE_MONITOR);
  // After this answer the mirror counts four host streams for two displays, so two removals
  // follow.
  Accept(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].header.type, MESSAGE_TYPE_REMOVE_MONITOR);
  // A removal is 40 bytes and carries only the request id and the stream.
  EXPECT_EQ(records[1].size, 40);
  EXPECT_EQ(records[1].streamId, 3u);
  Accept(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].streamId, 2u);
  Accept(2);
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(removed, (std::vector<quint32>{3, 2}));
  EXPECT_EQ(displays.HostMonitors().size(), 2u);
  // Work areas are reported once, when the last removal is answered.
  EXPECT_EQ(workAreas.size(), 1u);
}

// Each row is reduced before comparison. 60000/1000 divides to 60/1, while 60000/1001 has no
// common factor and stays. Rates about a ten-thousandth of a hertz off a whole number snap to it:
// 119.99988 becomes 120/1 and 144.0001 becomes 144/1. 173000000/2885120 divides by 320 to
// 540625/9016.
TEST_F(ClientDisplaysTest, RefreshFractions) {
  const struct {
    const char* name;
    uint32_t num, den, wantNum, wantDen;
  } table[] = {
      {"60 Hz over a thousand", 60000, 1000, 60, 1},
      {"59.94 Hz stays exact", 60000, 1001, 60000, 1001},
      {"120 Hz over a million, slightly low", 119999880, 1000000, 120, 1},
      {"144 Hz over a million, slightly high", 144000100, 1000000, 144, 1},
      {"59.963 Hz of a modeline", 173000000, 2885120, 540625, 9016},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    local = {MakeDisplay("A", 1920, 1080, row.num, row.den)};
    displays.Synchronize();
    ASSERT_EQ(displays.Displays().size(), 1);
    EXPECT_EQ(displays.Displays()[0].configuration.mode.frame_rate_numerator, row.wantNum);
    EXPECT_EQ(displays.Displays()[0].configuration.mode.frame_rate_denominator, row.wantDen);
  }

  // A host monitor at 60/1 and a display at 120/2 match: nothing is sent.
  local = {MakeDisplay("A", 1920, 1080, 120, 2)};
  // 120/2 reduces to 60/1, so the display already matches the host: no record is sent, but the
  // converged round still reports work areas once.
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(workAreas.size(), 1u);
}

// The fraction is the pixel clock over htotal times vtotal: 148500000 / (2200 x 1125 = 2475000)
// gives 60/1. Interlacing doubles it to 120, double scan halves it to 30, and 148351648/2475000 is
// reduced by 8. A zero clock or zero total yields 0/0.
TEST_F(ClientDisplaysTest, ModeRefreshFractionFromRandrModes) {
  const struct {
    const char* name;
    uint32_t clock;
    uint16_t htotal, vtotal;
    bool interlaced, doubleScan;
    uint32_t num, den;
  } table[] = {
      {"1080p60", 148500000, 2200, 1125, false, false, 60, 1},
      {"1080i", 148500000, 2200, 1125, true, false, 120, 1},
      {"double scan", 148500000, 2200, 1125, false, true, 30, 1},
      {"59.94", 148351648, 2200, 1125, false, false, 148351648 / 8, 2475000 / 8},
      {"no clock", 0, 2200, 1125, false, false, 0, 0},
      {"no frame", 148500000, 0, 1125, false, false, 0, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const app::RefreshFraction f =
        app::ModeRefreshFraction(row.clock, row.htotal, row.vtotal, row.interlaced, row.doubleScan);
    EXPECT_EQ(f.numerator, row.num);
    EXPECT_EQ(f.denominator, row.den);
  }
}

// The primary display comes first, then the others by name, and four remain here. The entries 255
// wide, with a zero refresh denominator, or 16385 tall are dropped, and of the two entries named B
// the first (1920 wide) is kept.
TEST_F(ClientDisplaysTest, SelectionAndScale) {
  QList<Display> found;
  for (const char* name : {"F", "E", "D", "C", "B"}) found.append(MakeDisplay(name, 1920, 1080, 60, 1));
  found.append(MakeDisplay("Z", 1920, 1080, 60, 1, 0, 0, true));
  found.append(MakeDisplay("narrow", 255, 1080, 60, 1));
  found.append(MakeDisplay("no refresh", 1920, 1080, 60, 0));
  found.append(MakeDisplay("too tall", 1920, 16385, 60, 1));
  found.append(MakeDisplay("B", 800, 600, 60, 1));  // a second entry of one name
  const QList<Display> kept = ClientDisplays::SelectDisplays(found);
  ASSERT_EQ(kept.size(), 4);
  EXPECT_EQ(kept[0].name, "Z");
  EXPECT_EQ(kept[1].name, "B");
  EXPECT_EQ(kept[1].configuration.mode.width, 1920u);
  EXPECT_EQ(kept[2].name, "C");
  EXPECT_EQ(kept[3].name, "D");

  // The percent is the device pixel ratio times 100, rounded (1.755 gives 176) and held between
  // 100 and 500: 0.5 gives 100 and 6.0 gives 500.
  const struct { double dpr; uint32_t percent; } scales[] = {
      {1.0, 100}, {1.5, 150}, {1.25, 125}, {6.0, 500}, {0.5, 100}, {1.755, 176}};
  for (const auto& row : scales) {
    SCOPED_TRACE(row.dpr);
    EXPECT_EQ(ClientDisplays::DisplayBlock(3840, 2160, 60, 1, 0, 0, row.dpr).mode.value_7, row.percent);
  }
}

// Requesting HDR turns a matching monitor into a reconfigure with mask 0x9F, hdr 1, a bit depth of
// 10 and codec 2. A refusal with status 7 reports that status, restores HDR to off through
// hdrCallback, marks the mirror failed and sends nothing more.
TEST_F(ClientDisplaysTest, HdrRefusedIsRolledBack) {
  local = {MakeDisplay("A", 1920, 1080, 60, 1, 0, 0, true)};
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  ASSERT_TRUE(records.empty());
  ASSERT_FALSE(displays.hdrConfirmed);

  displays.hdrRequested = true;
  displays.Synchronize();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.type, MESSAGE_TYPE_RECONFIGURE_MONITOR);
  EXPECT_EQ(records[0].changeMask, 0x9Fu);
  EXPECT_EQ(records[0].mode.hdr, 1);
  EXPECT_EQ(records[0].mode.bit_depth, 10);
  EXPECT_EQ(records[0].mode.codec, 2);
  Accept(0, 7);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The host rejected the client display configuration (7).");
  EXPECT_EQ(hdrRestored, std::vector<bool>{false});
  EXPECT_TRUE(displays.failed);
  EXPECT_EQ(records.size(), 1u);

  // The controller's validation takes the flag back and synchronises again: converged.
  displays.hdrRequested = false;
  displays.Synchronize();
  EXPECT_EQ(records.size(), 1u);
  EXPECT_FALSE(displays.failed);
  // This second work-area report comes from the converged round; the first came when host monitor
  // 0 matched.
  EXPECT_EQ(workAreas.size(), 2u);
}

TEST_F(ClientDisplaysTest, UnansweredHdrRequestTimesOutAndRollsBack) {
  // A 10 ms confirmation deadline lets the timeout path run quickly.
  displays.SetConfirmTimeoutForTesting(10);
  local = {MakeDisplay("A", 1920, 1080, 60, 1, 0, 0, true)};
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  displays.hdrRequested = true;
  displays.Synchronize();
  ASSERT_EQ(records.size(), 1u);
  // Waits up to 20 s, in 50 ms event slices, for the timeout's error.
  const QDeadlineTimer deadline(20000);
  while (errors.empty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The host did not confirm the client display configuration.");
  EXPECT_EQ(hdrRestored, std::vector<bool>{false});
  // After the timeout nothing is in flight, which is why the late answer below is refused.
  EXPECT_EQ(displays.RequestInFlight(), 0u);
  // A late answer is not consumed.
  EXPECT_FALSE(displays.HandleReply(Answer(MESSAGE_TYPE_MONITOR_RESULT, records[0].requestId, 0, 0),
                                    MESSAGE_TYPE_MONITOR_RESULT));
}

// An answer is consumed only when it matches the request in flight, is not cut short (47 bytes is
// refused) and arrives under the result type it carries; each rejected answer leaves the request
// in flight.
TEST_F(ClientDisplaysTest, RefusalsAndAnswersThatAreNotConsumed) {
  local = {MakeDisplay("A", 1920, 1080, 60, 1, 0, 0, true), MakeDisplay("B", 1920, 1080, 60, 1, 1920)};
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  ASSERT_EQ(records.size(), 1u);
  const uint64_t id = records[0].requestId;
  const uint16_t result = MESSAGE_TYPE_CREATE_MONITOR_RESULT;
  EXPECT_FALSE(displays.HandleReply(Answer(result, id + 1, 0, 1), result)) << "other request";
  EXPECT_FALSE(displays.HandleReply(Answer(result, id, 0, 1).left(47), result)) << "short";
  EXPECT_FALSE(displays.HandleReply(Answer(result, id, 0, 1), MESSAGE_TYPE_STREAM_CONFIGURATION));
  EXPECT_EQ(displays.RequestInFlight(), id);

  // A stream above 3 is a refusal.
  EXPECT_TRUE(displays.HandleReply(Answer(result, id, 0, 4), result));
  // Status 0 with stream 4 still counts as a refusal, and the message shows status 0.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The host rejected the client display configuration (0).");
  EXPECT_TRUE(hdrRestored.empty()) << "HDR unchanged: nothing to roll back";
  displays.SendConfiguration();
  EXPECT_EQ(records.size(), 1u) << "failed: no step until the next Synchronize";

  // The transport refuses the record.
  accept = false;
  // With the transport refusing, the round ends with a general error and no request stays in
  // flight.
  displays.Synchronize();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "Could not synchronize the client displays.");
  EXPECT_EQ(displays.RequestInFlight(), 0u);

  // Reset during a step in flight: the late answer is not consumed and nothing follows.
  accept = true;
  displays.Synchronize();
  ASSERT_EQ(records.size(), 2u);
  // Reset drops the creation in flight, so its answer is refused and no queued step sends a
  // further record.
  displays.Reset();
  EXPECT_FALSE(displays.HandleReply(Answer(result, records[1].requestId, 0, 1), result));
  QCoreApplication::processEvents();
  EXPECT_EQ(records.size(), 2u);
}

// Removing display B while its creation is in flight sends nothing at once; once the answer names
// stream 1, that stream is removed.
TEST_F(ClientDisplaysTest, RemovedDisplayWaitsForTheCreationInFlight) {
  local = {MakeDisplay("A", 1920, 1080, 60, 1, 0, 0, true), MakeDisplay("B", 1920, 1080, 60, 1, 1920)};
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  ASSERT_EQ(records.size(), 1u);
  local.removeLast();
  displays.Synchronize();
  EXPECT_EQ(records.size(), 1u);
  Accept(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].header.type, MESSAGE_TYPE_REMOVE_MONITOR);
  EXPECT_EQ(records[1].streamId, 1u);
}

// The host accepts 60 Hz and runs 59.94 Hz: the request is not repeated until the display
// or the host's mode changes again.
TEST_F(ClientDisplaysTest, HostSettlingOnANearbyModeIsNotAskedAgain) {
  local = {MakeDisplay("A", 2560, 1440, 60, 1, 0, 0, true)};
  displays.Synchronize();
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60, 1));
  ASSERT_EQ(records.size(), 1u);
  Accept(0);  // the answer comes before the host's new stream configuration
  EXPECT_EQ(records.size(), 1u);
  // Each update in the settled mode leaves the count at one, even though 60000/1001 differs from
  // the requested 60/1.
  for (int i = 0; i < 3; ++i) displays.UpdateHostMonitor(0, HostBlock(2560, 1440, 60000, 1001));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(workAreas.size(), 4u) << "converged after the acceptance and after each update";
  displays.Synchronize();  // screen noise with the same display
  EXPECT_EQ(records.size(), 1u);

  // The host moves away from the mode it settled on: asked once more.
  displays.UpdateHostMonitor(0, HostBlock(1920, 1080, 60000, 1001));
  // The repeated request again asks for the display's own 2560-wide mode.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].mode.width, 2560u);
  Accept(0);
  // Returning to the settled mode after this acceptance again sends nothing.
  displays.UpdateHostMonitor(0, HostBlock(2560, 1440, 60000, 1001));
  EXPECT_EQ(records.size(), 2u);

  // The display changes: a new request.
  local = {MakeDisplay("A", 3840, 2160, 60, 1, 0, 0, true)};
  // A changed display brings a new request even though the host has not moved.
  displays.Synchronize();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].mode.width, 3840u);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace zorvanesse::rail
