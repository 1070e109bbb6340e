/*
 * Converts a session description between the protobuf wire message and a plain offer flag plus SDP
 * text, and plans video offer changes. Parsing checks size and the UTF-8 validity of the SDP bytes
 * before protobuf parsing runs. Allocation failure in either direction yields an empty result
 * instead of an exception. PlanVideoOfferChanges compares the records' track mids with an offer's
 * active video mids.
 */
#include "common/session/SessionMediaSignaling.h"

#include <algorithm>
#include <new>

#include "common/records/WireStrings.h"
#include "zorvanesse_rtc_v1.pb.h"

namespace zorvan {
namespace {

// The one string field of a Description: its SDP (field 2).
constexpr protocol::StringField kDescriptionFields[] = {{2, nullptr}};
constexpr protocol::StringFields kDescriptionStrings{kDescriptionFields};

}  // namespace

std::optional<SignalingDescription> ParseSignalingDescription(std::span<const std::byte> message) {
  // Oversized messages are refused before any scan or parse.
  if (message.size() > kSignalingMessageMaxBytes) return std::nullopt;
  // An SDP that is not UTF-8 is refused here, before the parser would log it.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  if (!protocol::StringsOnWireAreUtf8(bytes, kDescriptionStrings)) return std::nullopt;
  try {
    zorvanesse::rtc::v1::Description description;
    if (!description.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
      return std::nullopt;
    }
    // A description with an empty SDP is treated like a malformed message.
    if (description.sdp().empty()) return std::nullopt;
    SignalingDescription out;
    out.offer = description.offer();
    out.sdp = std::move(*description.mutable_sdp());
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<std::byte> SerializeSignalingDescription(bool offer, std::string_view sdp) {
  try {
    zorvanesse::rtc::v1::Description description;
    description.set_offer(offer);
    description.set_sdp(std::string(sdp));
    // ByteSizeLong also fills the cached sizes that SerializeWithCachedSizesToArray relies on, so
    // it must come first.
    std::vector<std::byte> out(description.ByteSizeLong());
    // An all-default message encodes to zero bytes, and then nothing is written.
    if (!out.empty()) {
      description.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

VideoOfferChanges PlanVideoOfferChanges(std::span<const TrackRecordView> video,
                                        std::span<const std::string> activeMids) {
  VideoOfferChanges changes;
  auto active = [&](const std::string& mid) {
    return std::find(activeMids.begin(), activeMids.end(), mid) != activeMids.end();
  };
  for (const TrackRecordView& record : video) {
    // Retired records are named by record name; active mids without a bound record are added by
    // mid.
    if (record.hasTrack && !active(record.trackMid)) changes.retire.push_back(record.name);
  }
  for (const std::string& mid : activeMids) {
    const bool bound = std::any_of(video.begin(), video.end(), [&](const TrackRecordView& r) {
      return r.hasTrack && r.trackMid == mid;
    });
    if (!bound) changes.add.push_back(mid);
  }
  return changes;
}

}  // namespace zorvan
