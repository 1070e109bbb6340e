// A message on the signaling channel, as the peer may send it: the message parser, then the
// SDP model and the answering side's planning on whatever SDP it carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/session/SessionMediaSdp.h"
#include "NoProtobufLines.h"
#include "common/session/SessionMediaSignaling.h"
#include "rtc/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvan;
  fuzz::ForbidProtobufLines();
  const std::span<const std::byte> message(reinterpret_cast<const std::byte*>(data), size);
  const auto parsed = ParseSignalingDescription(message);
  if (!parsed) return 0;
  // An accepted message must carry non-empty SDP.
  if (parsed->sdp.empty()) std::abort();

  // What was parsed survives the way back.
  const auto again =
      ParseSignalingDescription(SerializeSignalingDescription(parsed->offer, parsed->sdp));
  // Serializing the offer flag and SDP, then parsing the result, must give back both values
  // unchanged.
  if (!again || again->offer != parsed->offer || again->sdp != parsed->sdp) std::abort();

  // Any std::invalid_argument from the steps below ends them without failing the run.
  try {
    const rtc::Description description(parsed->sdp, parsed->offer ? rtc::Description::Type::Offer
                                                                  : rtc::Description::Type::Answer);
    const std::vector<std::string> mids = ActiveVideoMids(description);
    // There are two fixed video records, then one per active mid with ids from 3 upward, up to
    // kMaxVideoTracks in total.
    std::vector<TrackRecordView> video{{"screen/0", false, 1, false, ""},
                                       {"display/1", false, 2, true, "display/1"}};
    for (size_t i = 0; i < mids.size() && video.size() < kMaxVideoTracks; ++i) {
      video.push_back({mids[i], false, static_cast<uint32_t>(i + 3), false, ""});
    }
    const std::vector<TrackRecordView> audio{{"playback", false, 90, false, ""},
                                             {"microphone", true, 91, false, ""}};
    const VideoOfferChanges changes = PlanVideoOfferChanges(video, mids);
    // A plan may not retire more records than exist, nor add more than there are mids.
    if (changes.retire.size() > video.size() || changes.add.size() > mids.size()) std::abort();
    const bool native = HasScreamMarker(parsed->sdp);
    // The answer is planned both without and with negotiation. The callback treats a mid of odd
    // length as true.
    for (bool negotiated : {false, true}) {
      const auto plan = PlanAnswerSections(description, video, audio, native, negotiated,
                                           [](const std::string& mid) { return mid.size() & 1; });
      for (const AnswerSection& section : plan) {
        // Each section's record index must point into the video or audio list, matching how the
        // section is tagged.
        if (section.record >= (section.video ? video.size() : audio.size())) std::abort();
        (void)section.section.generateSdp();
      }
    }
    (void)PlayoutDelayExtensionId(&description);
    rtc::Description relayed = description;
    // KeepRelayCandidates works on a copy, and a std::runtime_error from it is tolerated.
    try {
      KeepRelayCandidates(relayed);
    } catch (const std::runtime_error&) {
    }
  } catch (const std::invalid_argument&) {
    // Not SDP: the session reports it as invalid signaling.
  }
  return 0;
}
