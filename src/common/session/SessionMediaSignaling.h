#pragma once
// In-session media negotiation: the messages of the signaling channel (one serialized
// zorvanesse.rtc.v1.Description per binary message) and the decisions the answering side
// takes on a received offer before it applies it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/session/SessionMediaSdp.h"

namespace zorvan {

inline constexpr size_t kSignalingMessageMaxBytes = 65536;

// Error codes and messages of the signaling channel.
inline constexpr const char* kInvalidSignalingCode = "webrtc-invalid-media-signaling";
inline constexpr const char* kTextSignalingMessage = "Expected protobuf media signaling";
inline constexpr const char* kInvalidSignalingMessage = "Invalid in-session media negotiation";
inline constexpr const char* kUnexpectedOfferCode = "webrtc-unexpected-media-offer";
inline constexpr const char* kUnexpectedOfferMessage = "Unexpected media offer";
inline constexpr const char* kStreamLimitCode = "webrtc-video-stream-limit";
inline constexpr const char* kStreamLimitMessage =
    "The host exceeded the active video stream limit";
inline constexpr const char* kAddMonitorCode = "webrtc-add-monitor-failed";
inline constexpr const char* kAddMonitorMessage = "Could not add negotiated monitor";
inline constexpr const char* kNegotiationSendCode = "webrtc-negotiation-send-failed";
inline constexpr const char* kNegotiationSendMessage =
    "Failed to send in-session media negotiation";
inline constexpr const char* kRenegotiationCode = "webrtc-renegotiation-failed";
inline constexpr const char* kRemoteDescriptionCode = "webrtc-remote-description-failed";

struct SignalingDescription {
  bool offer = false;
  std::string sdp;
};

// One received message: nothing when it is longer than kSignalingMessageMaxBytes, is not a
// Description (an `sdp` that is not UTF-8 included) or carries no SDP. Never throws.
std::optional<SignalingDescription> ParseSignalingDescription(std::span<const std::byte> message);

// The message that carries `sdp`. Never throws; empty only when memory runs out.
std::vector<std::byte> SerializeSignalingDescription(bool offer, std::string_view sdp);

// What the answering side changes for a received offer, given the active video mids of the
// offer: the records to retire (their track's mid is no longer active), in record order,
// and the mids that need a new receive-only record, in the offer's order.
struct VideoOfferChanges {
  std::vector<std::string> retire;
  std::vector<std::string> add;
};
VideoOfferChanges PlanVideoOfferChanges(std::span<const TrackRecordView> video,
                                        std::span<const std::string> activeMids);

}  // namespace zorvan
