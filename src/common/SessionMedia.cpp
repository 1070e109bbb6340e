// Media of a session: tracks, their negotiation, in-session renegotiation and the rate
// controller. The session calls these hooks at fixed points of its life; a session without
// tracks negotiates data channels only.
#include "common/Log.h"
#include "common/ZorvanRtcSession.h"
#include "rtc/Description.h"
#include "rtc/Track.h"

namespace zorvan {

// Create, after the peer connection exists.
void Session::CreateRateController() {}

// The shutdown, after the channels and tracks are closed.
void Session::StopRateController() {}

// CreateOffer, before the local offer is set: sections for the tracks added so far.
void Session::BuildLocalMedia() {}

// SetRemote with an offer, before it is applied: the answering sections.
void Session::AcceptRemoteMedia(const rtc::Description&) {}

// SetRemote, after a remote description is applied: the handler chains of new tracks.
void Session::ConfigureTracks() {}

// Inside setRemoteDescription, on the owner thread: a track the peer's description added.
// Without a local record to bind it to, the track is released.
void Session::OnTrack(std::shared_ptr<rtc::Track>) {}

// The shutdown: the tracks' callbacks are dropped and the tracks closed.
void Session::CloseTracks() {}

// The shutdown: every media table is cleared.
void Session::ClearMediaTables() {}

// A description the peer sent on the signaling channel. Without in-session media changes
// the session has nothing to apply.
void Session::ApplyMediaSignaling(std::vector<std::byte> message) {
  log::Debug(log::kNet,
             "In-session media negotiation ignored: bytes=" + std::to_string(message.size()));
}

}  // namespace zorvan
