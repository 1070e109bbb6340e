#pragma once
// Control scenario of the local test host: the records a host sends at the start of a
// session on "zorvanesse/server-control/1": the monitor result for the primary display and
// the stream configuration of its video stream, then the same for each further display
// (--monitors N: N displays of the video's size side by side, stream ids counting up from
// the primary's). Display changes the client asks for on "zorvanesse/control/1"
// (RECONFIGURE_MONITOR) are accepted: a monitor result with status 0, then the stream's
// configuration again with the requested values and the next generation.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/records/RecordLayouts.h"
#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

inline std::vector<uint8_t> StartRecords(uint32_t streamId, uint32_t generation, uint32_t width,
                                         uint32_t height, uint32_t rate) {
  using namespace zorvan::protocol;
  MonitorResult monitor{};
  monitor.header = MakeRecordHeader(MESSAGE_TYPE_MONITOR_RESULT, 1);
  monitor.stream_id = streamId;
  StreamConfigurationEvent stream{};
  stream.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, 2);
  stream.stream_id = streamId;
  stream.generation = generation;
  stream.configuration.width = width;
  stream.configuration.height = height;
  stream.configuration.frame_rate_numerator = rate;
  stream.configuration.frame_rate_denominator = 1;
  stream.configuration.codec = 1;
  std::vector<uint8_t> out(sizeof(monitor) + sizeof(stream));
  StoreRecord(monitor, out.data());
  StoreRecord(stream, out.data() + sizeof(monitor));
  return out;
}

inline constexpr uint32_t kMaxControlMonitors = 4;
inline constexpr const char* kClientControlLabel = "zorvanesse/control/1";

// The number of host displays (--monitors), 1 to kMaxControlMonitors.
inline uint32_t& ControlMonitors() {
  static uint32_t count = 1;
  return count;
}

inline bool RunControlScenario(HostPeer& peer, uint32_t streamId, uint32_t generation,
                               uint32_t width, uint32_t height, uint32_t rate, HostLog& log) {
  using namespace zorvan::protocol;
  peer.OpenServerControl();
  std::vector<uint8_t> records = StartRecords(streamId, generation, width, height, rate);
  for (uint32_t k = 1; k < ControlMonitors(); ++k) {
    auto further = StartRecords(streamId + k, generation, width, height, rate);
    auto stream = LoadRecord<StreamConfigurationEvent>(further.data() + sizeof(MonitorResult));
    stream.configuration.desktop_x = int32_t(k * width);
    StoreRecord(stream, further.data() + sizeof(MonitorResult));
    records.insert(records.end(), further.begin(), further.end());
  }
  const bool sent = peer.SendRecords(records);
  log.Write("start-records", Field("sent", uint64_t(sent)) + ", " +
                                 Field("monitors", uint64_t(ControlMonitors())));
  return sent;
}

// Accepts the client's display changes (call before HostPeer::Answer). `generation` is the
// generation of the start records.
inline void AnswerDisplayRequests(HostPeer& peer, uint32_t generation) {
  using namespace zorvan::protocol;
  struct State {
    std::mutex mutex;
    std::map<uint32_t, uint32_t> generations;
    uint64_t sequence = 100;
  };
  auto state = std::make_shared<State>();
  peer.SetRecordHandler(kClientControlLabel, [&peer, state, generation](std::vector<uint8_t> record) {
    if (record.size() != sizeof(ReconfigureMonitorRequest) ||
        LoadRecord<RecordHeader>(record.data()).type != MESSAGE_TYPE_RECONFIGURE_MONITOR)
      return;
    const auto request = LoadRecord<ReconfigureMonitorRequest>(record.data());
    MonitorResult result{};
    StreamConfigurationEvent stream{};
    {
      std::lock_guard lock(state->mutex);
      auto [entry, added] = state->generations.try_emplace(request.stream_id, generation);
      result.header = MakeRecordHeader(MESSAGE_TYPE_MONITOR_RESULT, ++state->sequence);
      stream.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, ++state->sequence);
      stream.generation = ++entry->second;
    }
    result.request_id = request.request_id;
    result.stream_id = request.stream_id;
    stream.stream_id = request.stream_id;
    stream.configuration = request.configuration;
    std::vector<uint8_t> out(sizeof(result) + sizeof(stream));
    StoreRecord(result, out.data());
    StoreRecord(stream, out.data() + sizeof(result));
    peer.SendRecords(out);
  });
}

}  // namespace zorvanesse::testhost
