/*
 * Builds and adjusts the media sections of session SDP on the rtc::Description model: new video
 * and audio sections for local records, reciprocated sections answering a remote offer, and reused
 * or retired sections. Codec filtering goes through KeepFormats, which lowercases each payload
 * type's format before the keep test, so comparisons ignore case. Answer planning walks the offer
 * in order and binds each active section to a TrackRecordView. The match functions then bind
 * tracks the peer creates to receive-only records. The functions only read and change the
 * descriptions and spans passed to them.
 */
#include "common/session/SessionMediaSdp.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <variant>

namespace zorvan {

namespace {

using Media = rtc::Description::Media;
using Direction = rtc::Description::Direction;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns null for any entry that is not a media section, such as an application section, so
// callers skip those entries with one null check.
const Media* MediaAt(const rtc::Description& description, unsigned int index) {
  auto entry = description.media(index);
  auto* const* media = std::get_if<const Media*>(&entry);
  return media ? *media : nullptr;
}

bool Active(const Media& section) {
  return !section.isRemoved() && section.direction() != Direction::Inactive;
}

// Removes every format of the section that `keep` does not accept.
template <typename Keep>
void KeepFormats(Media& section, Keep keep) {
  // Unwanted formats are collected first and removed after the loop, so payloadTypes() is never
  // changed while it is being walked. The find keeps each format in the list once, even when
  // several payload types share it.
  std::vector<std::string> unwanted;
  for (int payloadType : section.payloadTypes()) {
    const Media::RtpMap* map = section.rtpMap(payloadType);
    // A payload type without an rtpmap is tested as the empty format, which none of the keep
    // predicates in this file accept.
    std::string format = Lower(map ? map->format : std::string());
    if (!keep(format) && std::find(unwanted.begin(), unwanted.end(), format) == unwanted.end()) {
      unwanted.push_back(std::move(format));
    }
  }
  for (const std::string& format : unwanted) section.removeFormat(format);
}

}  // namespace

bool HasScreamMarker(std::string_view sdp) {
  return sdp.find(kScreamMarker) != sdp.npos;
}

// For example, name "cam" with SSRC 1234 gives "cam" with native media and "zvv1234" without.
std::string VideoSectionMid(std::string_view name, uint32_t ssrc, bool nativeMedia) {
  if (nativeMedia) return std::string(name);
  return "zvv" + std::to_string(ssrc);
}

std::string AudioSectionMid(uint32_t ssrc) {
  return "zva" + std::to_string(ssrc);
}

void AddSsrcLines(Media& section, uint32_t ssrc, const std::string& name) {
  section.addSSRC(ssrc, name, name, name);
}

rtc::Description::Video NewVideoSection(std::string mid, const std::string& name, bool send,
                                        uint32_t ssrc, uint32_t videoCodecs,
                                        std::optional<int> playoutDelayId) {
  rtc::Description::Video section(std::move(mid), send ? Direction::SendOnly : Direction::RecvOnly);
  if (videoCodecs & kVideoCodecH264) section.addH264Codec(kH264PayloadType, kH264Parameters);
  if (videoCodecs & kVideoCodecH265) section.addH265Codec(kH265PayloadType, std::nullopt);
  // The native codec is added whatever `videoCodecs` holds, so the section always has at least one
  // format.
  section.addVideoCodec(kNativePayloadType, kNativeFormat, std::nullopt);
  if (playoutDelayId) {
    rtc::Description::Entry::ExtMap map;
    map.id = *playoutDelayId;
    map.uri = kPlayoutDelayUri;
    section.addExtMap(std::move(map));
  }
  // Runs after every codec is added, so the native payload type gets the same three feedback lines
  // as H.264 and H.265.
  for (int payloadType : section.payloadTypes()) {
    Media::RtpMap* map = section.rtpMap(payloadType);
    map->addFeedback("nack");
    map->addFeedback("ccm fir");
    map->addFeedback("goog-remb");
  }
  if (send) AddSsrcLines(section, ssrc, name);
  return section;
}

rtc::Description::Audio NewAudioSection(const std::string& name, bool send, uint32_t ssrc) {
  rtc::Description::Audio section(AudioSectionMid(ssrc),
                                  send ? Direction::SendOnly : Direction::RecvOnly);
  section.addOpusCodec(kOpusPayloadType, kOpusParameters);
  if (send) AddSsrcLines(section, ssrc, name);
  return section;
}

std::optional<int> PlayoutDelayExtensionId(const rtc::Description* remote) {
  // With no remote description yet, this side picks id 1 itself.
  if (remote == nullptr) return 1;
  for (unsigned int i = 0; i < remote->mediaCount(); ++i) {
    const Media* section = MediaAt(*remote, i);
    if (section == nullptr || section->type() != "video") continue;
    std::optional<int> id;
    // Ids outside 1 to 14 are ignored. If several ids map to the URI, the last one in extIds()
    // order wins. The first video section with any match decides, and later sections are not
    // checked.
    for (int extId : section->extIds()) {
      const auto* map = section->extMap(extId);
      if (extId >= 1 && extId <= 14 && map != nullptr && map->uri == kPlayoutDelayUri) id = extId;
    }
    if (id) return id;
  }
  return std::nullopt;
}

void ReuseSection(Media& section, bool send, uint32_t ssrc, const std::string& name) {
  section.setDirection(send ? Direction::SendOnly : Direction::RecvOnly);
  // The old SSRC lines are cleared in both directions, so a section reused for receiving carries
  // none.
  section.clearSSRCs();
  if (send) AddSsrcLines(section, ssrc, name);
}

void RetireSection(Media& section) {
  section.setDirection(Direction::Inactive);
  section.clearSSRCs();
  section.removeAttributesWithPrefix("msid:");
}

void KeepVideoCodecs(Media& section, bool allowNative) {
  KeepFormats(section, [allowNative](const std::string& format) {
    return format == "h264" || format == "h265" || (allowNative && format == kNativeFormat);
  });
}

void KeepAudioCodecs(Media& section) {
  KeepFormats(section, [](const std::string& format) { return format == "opus"; });
}

std::optional<uint8_t> FindPayloadType(const Media& section, std::string_view format) {
  std::optional<int> found;
  for (int payloadType : section.payloadTypes()) {
    const Media::RtpMap* map = section.rtpMap(payloadType);
    if (map == nullptr || !EqualsNoCase(map->format, format)) continue;
    // Keeps the lowest payload type: if 111 and 100 both map to "opus", the result is 100.
    if (!found || payloadType < *found) found = payloadType;
  }
  // Only the chosen lowest value is range-checked. One outside 0 to 127 yields nothing, and the
  // next-lowest is not tried.
  if (!found || *found < 0 || *found > 127) return std::nullopt;
  return static_cast<uint8_t>(*found);
}

Media NegotiatedSection(const Media& local, const rtc::Description* remote) {
  Media section = local;
  if (remote == nullptr) return section;
  const Media* peer = nullptr;
  // The first remote section with the same mid is the peer; later ones with that mid are not
  // looked at.
  for (unsigned int i = 0; i < remote->mediaCount() && peer == nullptr; ++i) {
    const Media* candidate = MediaAt(*remote, i);
    if (candidate != nullptr && candidate->mid() == local.mid()) peer = candidate;
  }
  if (peer == nullptr) return section;
  std::vector<std::string> remoteFormats;
  for (int payloadType : peer->payloadTypes()) {
    if (const Media::RtpMap* map = peer->rtpMap(payloadType))
      remoteFormats.push_back(Lower(map->format));
  }
  // Formats the remote section lacks are dropped. An empty or unmapped local format is always
  // dropped, because remoteFormats only holds mapped formats.
  KeepFormats(section, [&](const std::string& format) {
    return std::find(remoteFormats.begin(), remoteFormats.end(), format) != remoteFormats.end();
  });
  return section;
}

void KeepRelayCandidates(rtc::Description& description) {
  // The end-of-candidates flag is read before extraction and set again after the relayed
  // candidates go back in.
  const bool ended = description.ended();
  std::vector<rtc::Candidate> candidates = description.extractCandidates();
  std::erase_if(candidates, [](const rtc::Candidate& candidate) {
    return candidate.type() != rtc::Candidate::Type::Relayed;
  });
  if (candidates.empty()) throw std::runtime_error(kNoRelayCandidateMessage);
  description.addCandidates(std::move(candidates));
  if (ended) description.endCandidates();
}

std::vector<std::string> ActiveVideoMids(const rtc::Description& offer) {
  std::vector<std::string> mids;
  for (unsigned int i = 0; i < offer.mediaCount(); ++i) {
    const Media* section = MediaAt(offer, i);
    if (section != nullptr && section->type() == "video" && Active(*section)) {
      mids.push_back(section->mid());
    }
  }
  return mids;
}

std::vector<AnswerSection> PlanAnswerSections(
    const rtc::Description& offer, std::span<const TrackRecordView> video,
    std::span<const TrackRecordView> audio, bool nativeMedia, bool negotiated,
    const std::function<bool(const std::string&)>& hasRetiredMid) {
  std::vector<AnswerSection> plan;
  // Records given a section by this plan count as having a track from then on.
  std::vector<bool> videoTaken(video.size());
  for (size_t i = 0; i < video.size(); ++i) videoTaken[i] = video[i].hasTrack;
  // Counts the offer's video sections that used up a record. Once it reaches the number of
  // records, later video sections are skipped.
  size_t videoIndex = 0;
  size_t audioIndex = 0;
  for (unsigned int i = 0; i < offer.mediaCount(); ++i) {
    const Media* remote = MediaAt(offer, i);
    if (remote == nullptr || !Active(*remote)) continue;
    if (remote->type() == "video") {
      if (videoIndex >= video.size()) continue;
      const std::string& mid = remote->mid();
      // A section whose mid already has a bound track uses up a record slot but adds nothing.
      // Example: records {has track "a", none}, offer video "a","b","c": "a" counts, "b" takes
      // record 1, "c" is skipped.
      if (std::any_of(video.begin(), video.end(), [&](const TrackRecordView& record) {
            return record.hasTrack && record.trackMid == mid;
          })) {
        ++videoIndex;
        continue;
      }
      Media section = remote->reciprocate();
      KeepVideoCodecs(section, nativeMedia);
      std::optional<size_t> chosen;
      for (size_t r = 0; r < video.size() && !chosen; ++r) {
        if (videoTaken[r]) continue;
        // After the first exchange with native media, only a record named exactly like the
        // section's mid may take it.
        if (nativeMedia && negotiated && video[r].name != mid) continue;
        chosen = r;
      }
      // When no record fits, videoIndex stays unchanged, so a later section can still use the
      // slot.
      if (!chosen) continue;
      const TrackRecordView& record = video[*chosen];
      section.clearSSRCs();
      if (record.send) AddSsrcLines(section, record.ssrc, record.name);
      ++videoIndex;
      videoTaken[*chosen] = true;
      // hasRetiredMid may be empty; it is only called when it holds a target.
      const bool reuse = nativeMedia && hasRetiredMid && hasRetiredMid(mid);
      plan.push_back(AnswerSection{true, *chosen, std::move(section), reuse});
    } else if (remote->type() == "audio") {
      if (audioIndex >= audio.size()) continue;
      // Audio binds by position: the slot is used up even when its record already has a track and
      // gets no section.
      const size_t index = audioIndex++;
      const TrackRecordView& record = audio[index];
      if (record.hasTrack) continue;
      Media section = remote->reciprocate();
      KeepAudioCodecs(section);
      section.clearSSRCs();
      if (record.send) AddSsrcLines(section, record.ssrc, record.name);
      plan.push_back(AnswerSection{false, index, std::move(section), false});
    }
  }
  return plan;
}

std::optional<size_t> MatchRemoteVideoTrack(std::span<const TrackRecordView> video,
                                            std::string_view mid, bool nativeMedia) {
  for (size_t i = 0; i < video.size(); ++i) {
    const TrackRecordView& record = video[i];
    if (record.send) continue;
    // Records are tried in order, and the first that passes either test is returned. A trackless
    // record before one whose track has `mid` is therefore chosen first.
    if (record.hasTrack ? record.trackMid == mid : (!nativeMedia || record.name == mid)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> MatchRemoteAudioTrack(std::span<const TrackRecordView> audio,
                                            std::string_view mid) {
  for (size_t i = 0; i < audio.size(); ++i) {
    const TrackRecordView& record = audio[i];
    // The first receive-only record that is trackless or whose track has `mid` wins, in record
    // order.
    if (!record.send && (!record.hasTrack || record.trackMid == mid)) return i;
  }
  return std::nullopt;
}

}  // namespace zorvan
