#pragma once
// Control scenario of the local test host: the records a host sends at the start of a
// session on "zorvanesse/server-control/1": the monitor result for the primary display and
// the stream configuration of its video stream.
#include <cstdint>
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

inline bool RunControlScenario(HostPeer& peer, uint32_t streamId, uint32_t generation,
                               uint32_t width, uint32_t height, uint32_t rate, HostLog& log) {
  peer.OpenServerControl();
  const bool sent = peer.SendRecords(StartRecords(streamId, generation, width, height, rate));
  log.Write("start-records", Field("sent", uint64_t(sent)));
  return sent;
}

}  // namespace zorvanesse::testhost
