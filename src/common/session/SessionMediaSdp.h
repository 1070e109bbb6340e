#pragma once
// Media sections of a session's SDP: what the offering side writes for its video and audio
// records, how the answering side reciprocates a remote offer, how retired sections are
// parked and reused, and which remote sections bind to which local records. Everything
// here works on the SDP model alone; the session applies the results to its peer
// connection and tracks on its owner thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/Description.h"

namespace zorvan {

// Payload formats the session writes.
inline constexpr int kH264PayloadType = 96;
inline constexpr int kH265PayloadType = 98;
inline constexpr int kNativePayloadType = 120;
inline constexpr int kOpusPayloadType = 111;
inline constexpr const char* kNativeFormat = "zorvan-media";
inline constexpr const char* kH264Parameters =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
inline constexpr const char* kOpusParameters =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
inline constexpr uint32_t kVideoCodecH264 = 1u << 0;
inline constexpr uint32_t kVideoCodecH265 = 1u << 1;

// Session-level attribute that announces the native payload with SCReAM feedback, and the
// line a description carries when the peer speaks it.
inline constexpr const char* kScreamAttribute = "x-zorvan-scream:1";
inline constexpr std::string_view kScreamMarker = "a=x-zorvan-scream:1";
inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Track tables of a session.
inline constexpr size_t kMaxVideoTracks = 64;
inline constexpr size_t kMaxAudioTracks = 4;
inline constexpr size_t kMaxTrackNameBytes = 128;

inline constexpr const char* kNoRelayCandidateMessage =
    "TURN-only connection has no remote UDP relay candidate";

// Whether the SDP text announces native media (a plain search of the whole text).
bool HasScreamMarker(std::string_view sdp);

// Mid of a new video section: the record's name with native media, else "zvv" + SSRC.
std::string VideoSectionMid(std::string_view name, uint32_t ssrc, bool nativeMedia);
// Mid of an audio section: "zva" + SSRC.
std::string AudioSectionMid(uint32_t ssrc);

// SSRC lines of a sending record: CNAME, stream id and track id all `name`.
void AddSsrcLines(rtc::Description::Media& section, uint32_t ssrc, const std::string& name);

// A new video section for a record. Payload types 96 (H.264, bit 0 of `videoCodecs`), 98
// (H.265, bit 1) and 120 (native, always), each with the feedback "nack", "nack pli",
// "goog-remb" and "ccm fir"; the playout-delay extension under `playoutDelayId` when given;
// SSRC lines when `send`.
rtc::Description::Video NewVideoSection(std::string mid, const std::string& name, bool send,
                                        uint32_t ssrc, uint32_t videoCodecs,
                                        std::optional<int> playoutDelayId);
// A new audio section for a record: Opus on payload type 111, SSRC lines when `send`.
rtc::Description::Audio NewAudioSection(const std::string& name, bool send, uint32_t ssrc);

// Id of the playout-delay extension for a new sending video section without native media:
// 1 without a remote description; else the id the first remote video section maps to the
// extension's URI (ids 1 to 14; within a section the highest), nothing when none does.
std::optional<int> PlayoutDelayExtensionId(const rtc::Description* remote);

// A retired section given to a new record: direction from `send`, the record's SSRC lines
// in place of the old ones. Mid, codecs, feedback and extensions stay.
void ReuseSection(rtc::Description::Media& section, bool send, uint32_t ssrc,
                  const std::string& name);
// A section whose record is removed: inactive, without SSRC lines and "msid:" attributes.
void RetireSection(rtc::Description::Media& section);

// Strip a reciprocated section down to the formats this side accepts: H264, H265 and
// (with `allowNative`) the native payload for video; Opus for audio. Payload types that
// refer to a removed one with "apt=" go with it.
void KeepVideoCodecs(rtc::Description::Media& section, bool allowNative);
void KeepAudioCodecs(rtc::Description::Media& section);

// The lowest payload type of the section whose format equals `format`, ignoring case.
std::optional<uint8_t> FindPayloadType(const rtc::Description::Media& section,
                                       std::string_view format);

// The formats of a track's section that the peer's description of the same mid also
// carries: the local section with the payload types whose format (ignoring case) the
// remote section lacks removed. Unchanged without a remote section of that mid.
rtc::Description::Media NegotiatedSection(const rtc::Description::Media& local,
                                          const rtc::Description* remote);

// Keeps only the relayed candidates of `description`, in their order. Throws
// std::runtime_error(kNoRelayCandidateMessage) when none is left.
void KeepRelayCandidates(rtc::Description& description);

// Mids of the active video sections of an offer (not removed, not inactive), in order.
std::vector<std::string> ActiveVideoMids(const rtc::Description& offer);

// What the session knows of one of its track records.
struct TrackRecordView {
  std::string name;
  bool send = false;
  uint32_t ssrc = 0;
  bool hasTrack = false;
  std::string trackMid;  // mid of the record's track, when it has one
};

// One section the answering side adds for a record.
struct AnswerSection {
  bool video = false;
  size_t record = 0;  // index into the video or the audio records
  rtc::Description::Media section;
  // Video with native media: the record takes the retired track of the section's mid.
  bool reuseRetired = false;
};

// The answering side's sections for a remote offer, in the offer's order. Sections that
// are removed or inactive, and application sections, are skipped. A video section binds to
// the first record without a track (with native media after the first exchange, only to
// the record named after the section's mid); an audio section to the record at its
// position. `hasRetiredMid` tells whether a retired track of a mid exists.
std::vector<AnswerSection> PlanAnswerSections(
    const rtc::Description& offer, std::span<const TrackRecordView> video,
    std::span<const TrackRecordView> audio, bool nativeMedia, bool negotiated,
    const std::function<bool(const std::string&)>& hasRetiredMid);

// The record a track the peer created binds to: receive-only records only. Video: a record
// whose track has the mid, else the first without a track (with native media: the one
// named after the mid). Audio: the first without a track or whose track has the mid.
std::optional<size_t> MatchRemoteVideoTrack(std::span<const TrackRecordView> video,
                                            std::string_view mid, bool nativeMedia);
std::optional<size_t> MatchRemoteAudioTrack(std::span<const TrackRecordView> audio,
                                            std::string_view mid);

// Whether a name can be a track name (1 to 128 bytes).
inline bool ValidTrackName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTrackNameBytes;
}

}  // namespace zorvan
