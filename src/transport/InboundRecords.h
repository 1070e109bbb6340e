#pragma once
// InboundRecords: the host's binary messages on its record channels turned into whole
// VNTR records. Each channel label has its own packet decoder (fragmented batches are
// reassembled) and its own stream of record bytes not yet cut; records are cut off the
// front once complete. Before the session counts as connected records are buffered (at
// most 16 MiB), afterwards they go straight to the caller. A violation ends the step with
// the text the transport reports as Disconnected.
//
// Thread contract: none of its own; the transport uses it on its thread only.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/records/PacketFraming.h"

namespace zorvanesse::transport {

class InboundRecords {
 public:
  static constexpr uint64_t kMaxRecordBytes = 16777216;
  static constexpr uint64_t kMaxStreamBytes = 16777216;
  static constexpr uint64_t kMaxInitialBytes = 16777216;
  static constexpr uint16_t kAudioStreamConfiguration = 0x401;
  static constexpr size_t kAudioConfigurationBytes = 112;
  static constexpr uint16_t kStreamConfiguration = 0x302;
  static constexpr size_t kStreamConfigurationBytes = 92;

  static constexpr const char* kInvalidPacket = "Invalid protobuf control packet.";
  static constexpr const char* kStreamLimit = "Control record exceeds its limit.";
  static constexpr const char* kInvalidRecord = "Invalid control record.";
  static constexpr const char* kInitialLimit = "Initial control records exceed their limit.";

  using Record = std::vector<uint8_t>;
  using RecordSink = std::function<void(Record&&)>;
  using AudioConfigurationSink = std::function<void(std::span<const uint8_t>)>;
  using StreamAnnouncementSink = std::function<void(uint32_t streamId)>;

  // Takes one binary message of `label`. `connected` tells whether records go to `emit`
  // or into the initial buffer; `audio` sees every 112-byte AUDIO_STREAM_CONFIGURATION
  // record first, `streams` the stream id of every STREAM_CONFIGURATION record of at least
  // 92 bytes. Returns null, or the failure text.
  const char* OnMessage(const std::string& label, std::span<const uint8_t> message,
                        bool connected, const RecordSink& emit,
                        const AudioConfigurationSink& audio,
                        const StreamAnnouncementSink& streams = {});

  // Hands the buffered initial records to `emit` in arrival order and empties the buffer.
  void TakeInitialRecords(const RecordSink& emit);
  uint64_t InitialBytes() const { return initialBytes_; }
  size_t InitialCount() const { return initial_.size(); }

 private:
  std::unordered_map<std::string, zorvan::protocol::PacketDecoder> decoders_;
  std::unordered_map<std::string, std::vector<uint8_t>> streams_;
  std::vector<Record> initial_;
  uint64_t initialBytes_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace zorvanesse::transport
