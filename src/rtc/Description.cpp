/*
 * Parses and generates SDP session descriptions. parse() splits the text into lines, checks each
 * one, and keeps session-level data in the Description's own fields. Each a= line after an m= line
 * goes to that section's Entry (Application or Media) through the virtual parseAttribute, and
 * attributes it does not model are kept verbatim. Candidates are collected during the pass and
 * parsed last, once every section's mid is final. generateSdp() writes the session header, the
 * BUNDLE group and the ICE/DTLS lines, then each section followed by a copy of those transport
 * lines and the candidates of its mid. The builders (addAudio, addVideo, addApplication, addMedia,
 * the RtpMap helpers) compose descriptions, and the unique_ptr-owned entries are deep-copied by
 * the copy operator.
 */
#include "rtc/Description.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "rtc/impl/Text.h"

namespace rtc {
namespace {

using Direction = Description::Direction;
using impl::EqualsNoCase;
using impl::IsIceChar;
using impl::Lower;
using impl::Split;
using impl::SplitFields;
using impl::Trim;

// Inputs longer than 10 characters are refused, so the value always fits in long long before the
// range check. The whole text must be consumed and from_chars takes no '+'. Examples: " 42 " in
// 0..127 gives 42; "12a" and "+5" fail; "-1" parses but fails against min 0.
bool ParseInt(std::string_view text, int& out, int min, int max) {
  text = Trim(text);
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max)
    return false;
  out = static_cast<int>(value);
  return true;
}

// Splits "name:value" (value may be empty); a bare "name" gives an empty value.
std::pair<std::string_view, std::string_view> SplitAttribute(std::string_view attribute) {
  // Splits at the first colon only. Example: "fingerprint:sha-256 AB:CD" gives name "fingerprint"
  // and value "sha-256 AB:CD".
  size_t colon = attribute.find(':');
  if (colon == std::string_view::npos) return {attribute, {}};
  return {attribute.substr(0, colon), attribute.substr(colon + 1)};
}

// Quotes at most 64 characters of the offending line, followed by "...", so a long input does not
// end up whole in the message. Always throws std::invalid_argument.
[[noreturn]] void Fail(std::string_view what, std::string_view line = {}) {
  std::string message = "Invalid SDP: ";
  message += what;
  if (!line.empty()) {
    message += " in \"";
    message.append(line.substr(0, 64));
    if (line.size() > 64) message += "...";
    message += '"';
  }
  throw std::invalid_argument(message);
}

// Returns nullptr for Unknown; callers then write no direction at all.
const char* DirectionName(Direction direction) {
  switch (direction) {
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::Inactive:
      return "inactive";
    default:
      return nullptr;
  }
}

// Exact, case-sensitive match.
std::optional<Direction> ParseDirection(std::string_view text) {
  if (text == "sendonly") return Direction::SendOnly;
  if (text == "recvonly") return Direction::RecvOnly;
  if (text == "sendrecv") return Direction::SendRecv;
  if (text == "inactive") return Direction::Inactive;
  return std::nullopt;
}

// Swaps sendonly and recvonly; sendrecv, inactive and Unknown come back unchanged.
Direction Reverse(Direction direction) {
  if (direction == Direction::SendOnly) return Direction::RecvOnly;
  if (direction == Direction::RecvOnly) return Direction::SendOnly;
  return direction;
}

// A linear scan; adding a value already present does nothing, so the first copy keeps its place.
void AddUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Drops every value met before, keeping the first of each in order; linear time.
void DropRepeated(std::vector<std::string>& list) {
  if (list.size() < 2) return;
  std::vector<bool> keep(list.size());
  {
    // The views point into the list's own strings. The set's scope ends before the compaction
    // below moves those strings, so no view outlives its string. Example: [a, b, a, c, b] gives
    // keep [T, T, F, T, F] and then [a, b, c].
    std::unordered_set<std::string_view> seen;
    seen.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) keep[i] = seen.insert(list[i]).second;
  }
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
}

// Digest length in bytes; 0 marks an unknown algorithm, which NormalizeFingerprint refuses.
size_t DigestSize(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

// Validates "AB:CD:..." for the algorithm's digest size and returns it in upper case.
std::optional<std::string> NormalizeFingerprint(std::string_view algorithm,
                                                std::string_view value) {
  // Each byte is two hex digits and every byte but the last is followed by a colon. sha-256 gives
  // 32 * 3 - 1 = 95 characters, with a colon at indexes 2, 5, 8 and so on. The algorithm must
  // already be lower case; both callers lower it first.
  size_t size = DigestSize(algorithm);
  if (size == 0 || value.size() != size * 3 - 1) return std::nullopt;
  std::string out(value);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  return out;
}

bool IsIceCredential(std::string_view text) {
  // One to 256 characters, each accepted by IsIceChar.
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return IsIceChar(c);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Entry

Description::Entry::Entry(std::string type, std::string description, std::string mid,
                          Direction direction)
    : type_(std::move(type)),
      description_(std::move(description)),
      mid_(std::move(mid)),
      direction_(direction) {}

void Description::Entry::addAttribute(std::string attribute) {
  AddUnique(attributes_, std::move(attribute));
}

// Removes every exact match.
void Description::Entry::removeAttribute(std::string_view attribute) {
  std::erase_if(attributes_, [&](const std::string& a) { return a == attribute; });
}

void Description::Entry::removeAttributesWithPrefix(std::string_view prefix) {
  std::erase_if(attributes_, [&](const std::string& a) { return a.starts_with(prefix); });
}

std::vector<int> Description::Entry::extIds() const {
  std::vector<int> ids;
  for (const auto& [id, map] : extMaps_) ids.push_back(id);
  return ids;
}

const Description::Entry::ExtMap* Description::Entry::extMap(int id) const {
  auto it = extMaps_.find(id);
  return it == extMaps_.end() ? nullptr : &it->second;
}

// Ids outside 1..255 throw; an existing id is replaced.
void Description::Entry::addExtMap(ExtMap map) {
  if (map.id < 1 || map.id > 255) throw std::invalid_argument("Invalid extmap id");
  extMaps_[map.id] = std::move(map);
}

void Description::Entry::removeExtMap(int id) {
  extMaps_.erase(id);
}

bool Description::Entry::parseAttribute(std::string_view attribute) {
  auto [name, value] = SplitAttribute(attribute);
  // The whole attribute is tested, so only a bare "sendrecv" and the like sets the direction.
  if (auto direction = ParseDirection(attribute)) {
    direction_ = *direction;
    return true;
  }
  if (name == "mid") {
    value = Trim(value);
    // The mid is trimmed and must be 1..256 characters; it replaces the index-based mid that
    // parse() gave the section.
    if (value.empty() || value.size() > 256) Fail("bad mid", attribute);
    mid_ = std::string(value);
    return true;
  }
  if (name == "extmap") {
    // extmap:<id>[/<direction>] <uri> [<attributes>]
    size_t space = value.find(' ');
    if (space == std::string_view::npos) Fail("bad extmap", attribute);
    // Example: "extmap:3/recvonly urn:x a b" gives id 3, direction RecvOnly, uri "urn:x" and
    // attributes "a b".
    std::string_view idPart = value.substr(0, space);
    std::string_view rest = Trim(value.substr(space + 1));
    ExtMap map;
    size_t slash = idPart.find('/');
    if (slash != std::string_view::npos) {
      auto direction = ParseDirection(idPart.substr(slash + 1));
      if (!direction) Fail("bad extmap direction", attribute);
      map.direction = *direction;
      idPart = idPart.substr(0, slash);
    }
    // An id outside 1..255, or a missing URI, refuses the whole description.
    if (!ParseInt(idPart, map.id, 1, 255) || rest.empty()) Fail("bad extmap", attribute);
    size_t uriEnd = rest.find(' ');
    map.uri = std::string(rest.substr(0, uriEnd));
    if (uriEnd != std::string_view::npos) map.attributes = std::string(Trim(rest.substr(uriEnd)));
    // A later extmap with the same id replaces the earlier one.
    extMaps_[map.id] = std::move(map);
    return true;
  }
  // Consumed and dropped, because Media::generateAttributes writes a=rtcp-mux itself. Returning
  // false below makes the caller keep the attribute verbatim.
  if (name == "rtcp-mux" || name == "rtcp" || name == "rtcp-mux-only") return true;  // rewritten
  return false;
}

void Description::Entry::finishParse() {
  // Runs once the whole section is read, so repeated unknown attribute lines are written only
  // once.
  DropRepeated(attributes_);
}

// The base entry adds no lines of its own; Application and Media override this.
void Description::Entry::generateAttributes(std::string&, std::string_view) const {}

void Description::Entry::generateCommon(std::string& out, std::string_view eol) const {
  // Order: mid, then the direction (omitted when Unknown), then the extmaps.
  out += "a=mid:" + mid_;
  out += eol;
  if (const char* direction = DirectionName(direction_)) {
    out += "a=";
    out += direction;
    out += eol;
  }
  for (const auto& [id, map] : extMaps_) {
    out += "a=extmap:" + std::to_string(id);
    if (const char* direction = DirectionName(map.direction)) {
      out += '/';
      out += direction;
    }
    out += ' ' + map.uri;
    if (!map.attributes.empty()) out += ' ' + map.attributes;
    out += eol;
  }
}

std::string Description::Entry::generateSdp(std::string_view eol) const {
  // Port 0 marks a removed section; 9 (the discard port) is written otherwise, as the real address
  // travels in candidates. The c= line is likewise fixed.
  std::string out = "m=" + type_ + (removed_ ? " 0 " : " 9 ") + description();
  out += eol;
  out += "c=IN IP4 0.0.0.0";
  out += eol;
  // Only Media sections with a non-negative bitrate() get a b=AS line.
  if (auto* media = dynamic_cast<const Media*>(this); media && media->bitrate() >= 0) {
    out += "b=AS:" + std::to_string(media->bitrate());
    out += eol;
  }
  generateCommon(out, eol);
  generateAttributes(out, eol);
  for (const auto& attribute : attributes_) {
    out += "a=" + attribute;
    out += eol;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Application

Description::Application::Application(std::string mid)
    : Entry("application", "UDP/DTLS/SCTP webrtc-datachannel", std::move(mid), Direction::Unknown) {
}

// Application sections normally have the direction Unknown, which Reverse leaves unchanged.
Description::Application Description::Application::reciprocate() const {
  Application copy = *this;
  copy.direction_ = Reverse(direction_);
  return copy;
}

bool Description::Application::parseAttribute(std::string_view attribute) {
  auto [name, value] = SplitAttribute(attribute);
  int number = 0;
  if (name == "sctp-port") {
    // Refused outside 0..65535, like max-message-size outside 0..0x7FFFFFFF.
    if (!ParseInt(value, number, 0, 65535)) Fail("bad sctp-port", attribute);
    sctpPort_ = static_cast<uint16_t>(number);
    return true;
  }
  if (name == "max-message-size") {
    if (!ParseInt(value, number, 0, 0x7FFFFFFF)) Fail("bad max-message-size", attribute);
    maxMessageSize_ = static_cast<size_t>(number);
    return true;
  }
  // Only the port in the first field is used; the legacy line is not kept.
  if (name == "sctpmap") {  // legacy form: sctpmap:<port> webrtc-datachannel <streams>
    auto parts = SplitFields(value);
    if (parts.empty() || !ParseInt(parts[0], number, 0, 65535)) Fail("bad sctpmap", attribute);
    sctpPort_ = static_cast<uint16_t>(number);
    return true;
  }
  return Entry::parseAttribute(attribute);
}

void Description::Application::generateAttributes(std::string& out, std::string_view eol) const {
  // Each line is written only when its value is set. sctpmap is never written, so a legacy input
  // comes out as a=sctp-port.
  if (sctpPort_) {
    out += "a=sctp-port:" + std::to_string(*sctpPort_);
    out += eol;
  }
  if (maxMessageSize_) {
    out += "a=max-message-size:" + std::to_string(*maxMessageSize_);
    out += eol;
  }
}

// ---------------------------------------------------------------------------------------
// Media

Description::Media::RtpMap::RtpMap(std::string_view value) {
  // Format: "<pt> <format>[/<clock>[/<params>]]". Example: "111 opus/48000/2" gives pt 111, format
  // "opus", clockRate 48000 and encParams "2". A pt outside 0..127 or more than three slash parts
  // throws.
  value = Trim(value);
  size_t space = value.find(' ');
  if (space == std::string_view::npos || !ParseInt(value.substr(0, space), payloadType, 0, 127))
    Fail("bad rtpmap", value);
  auto parts = Split(Trim(value.substr(space + 1)), "/");
  if (parts.empty() || parts.size() > 3) Fail("bad rtpmap", value);
  format = std::string(parts[0]);
  if (parts.size() > 1 && !ParseInt(parts[1], clockRate, 0, 0x7FFFFFFF)) Fail("bad rtpmap", value);
  if (parts.size() > 2) encParams = std::string(parts[2]);
}

void Description::Media::RtpMap::addFeedback(std::string feedback) {
  AddUnique(rtcpFbs, std::move(feedback));
}

void Description::Media::RtpMap::removeFeedback(std::string_view feedback) {
  std::erase_if(rtcpFbs, [&](const std::string& f) { return f == feedback; });
}

// "a=1; b=2" becomes the two entries "a=1" and "b=2"; blank parts and duplicates are skipped.
void Description::Media::RtpMap::addParameter(std::string_view parameter) {
  for (auto part : Split(parameter, ";")) {
    part = Trim(part);
    if (!part.empty()) AddUnique(fmtps, std::string(part));
  }
}

void Description::Media::RtpMap::removeParameter(std::string_view parameter) {
  std::erase_if(fmtps, [&](const std::string& p) { return p == parameter; });
}

Description::Media::Media(std::string_view mline, std::string mid, Direction direction)
    : Entry({}, {}, std::move(mid), direction) {
  // Formats start at the fourth field. Non-numeric or out-of-range tokens are skipped silently and
  // a repeated pt is taken once. Example: "video 9 UDP/TLS/RTP/SAVPF 96 97 96 x" gives order_ [96,
  // 97]. Each map starts with only its payloadType set, and rtpmap lines fill it later.
  auto parts = SplitFields(mline);
  if (parts.empty()) throw std::invalid_argument("Invalid media line");
  type_ = std::string(parts[0]);
  // "video 9 UDP/TLS/RTP/SAVPF [formats]"
  if (parts.size() >= 3) profile_ = std::string(parts[2]);
  for (size_t i = 3; i < parts.size(); ++i) {
    int pt = 0;
    if (ParseInt(parts[i], pt, 0, 127) && !rtpMaps_.count(pt)) {
      order_.push_back(pt);
      rtpMaps_[pt].payloadType = pt;
    }
  }
}

Description::Media::Media(std::string_view sdp) : Entry({}, {}, {}, Direction::SendOnly) {
  // "v=0" is prepended so the text passes parse()'s first-line check. The text should start at its
  // m= line, because attributes before it land at session level and are lost here. The first
  // non-application section is taken; the rest is discarded.
  std::string text = "v=0\r\n";
  text.append(sdp);
  Description description(text);
  for (auto& entry : description.entries_) {
    if (auto* media = dynamic_cast<Media*>(entry.get())) {
      *this = *media;
      return;
    }
  }
  throw std::invalid_argument("Invalid SDP: no media section");
}

std::string Description::Media::description() const {
  // The tail of the m= line after the port: the profile, then the payload types in order_.
  std::string out = profile_;
  for (int pt : order_) out += ' ' + std::to_string(pt);
  return out;
}

Description::Media Description::Media::reciprocate() const {
  Media copy = *this;
  copy.direction_ = Reverse(direction_);
  // The extmap directions are reversed along with the section's own direction.
  for (auto& [id, map] : copy.extMaps_) map.direction = Reverse(map.direction);
  return copy;
}

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name,
                                 std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
  // Any entry for the same SSRC is replaced. `name` becomes the SSRC's cname. With an msid, a
  // section attribute "msid:<msid>[ <trackId>]" is also added once.
  removeSSRC(ssrc);
  if (msid) {
    std::string attribute = "msid:" + *msid;
    if (trackId) attribute += ' ' + *trackId;
    addAttribute(std::move(attribute));
  }
  ssrcs_.push_back(Ssrc{ssrc, std::move(name), std::move(msid), std::move(trackId)});
}

void Description::Media::removeSSRC(uint32_t ssrc) {
  std::erase_if(ssrcs_, [&](const Ssrc& s) { return s.ssrc == ssrc; });
}

void Description::Media::clearSSRCs() {
  ssrcs_.clear();
}

bool Description::Media::hasSSRC(uint32_t ssrc) const {
  return std::any_of(ssrcs_.begin(), ssrcs_.end(), [&](const Ssrc& s) { return s.ssrc == ssrc; });
}

std::vector<uint32_t> Description::Media::getSSRCs() const {
  std::vector<uint32_t> out;
  for (const auto& s : ssrcs_) out.push_back(s.ssrc);
  return out;
}

// Returns the first entry's cname for the SSRC; nullopt when there is no such entry or it has no
// cname.
std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
  for (const auto& s : ssrcs_) {
    if (s.ssrc == ssrc) return s.cname;
  }
  return std::nullopt;
}

bool Description::Media::hasPayloadType(int payloadType) const {
  return rtpMaps_.count(payloadType) != 0;
}

std::vector<int> Description::Media::payloadTypes() const {
  return order_;
}

Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) {
  auto it = rtpMaps_.find(payloadType);
  return it == rtpMaps_.end() ? nullptr : &it->second;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
  auto it = rtpMaps_.find(payloadType);
  return it == rtpMaps_.end() ? nullptr : &it->second;
}

void Description::Media::addRtpMap(RtpMap map) {
  // A new pt is appended to order_; an existing pt is replaced and keeps its position.
  if (map.payloadType < 0 || map.payloadType > 127)
    throw std::invalid_argument("Invalid payload type");
  if (!rtpMaps_.count(map.payloadType)) order_.push_back(map.payloadType);
  rtpMaps_[map.payloadType] = std::move(map);
}

void Description::Media::removeRtpMap(int payloadType) {
  // Removed from both the map and order_, so generation never looks up a missing pt with at().
  rtpMaps_.erase(payloadType);
  std::erase(order_, payloadType);
}

void Description::Media::removeFormat(std::string_view format) {
  // Matches formats case-insensitively. Formats whose fmtp holds exactly "apt=<pt>" of a removed
  // one go too. Example: removing "H264" at 102 also removes 103 if it carries "apt=102". Only one
  // level is followed. Both lists are built before any removal, because erasing inside the loops
  // would invalidate the map iterators; a pt found twice is harmless, as the second erase finds
  // nothing.
  std::vector<int> removed;
  for (const auto& [pt, map] : rtpMaps_) {
    if (EqualsNoCase(map.format, format)) removed.push_back(pt);
  }
  std::vector<int> dependent;
  for (const auto& [pt, map] : rtpMaps_) {
    for (int r : removed) {
      if (std::find(map.fmtps.begin(), map.fmtps.end(), "apt=" + std::to_string(r)) !=
          map.fmtps.end())
        dependent.push_back(pt);
    }
  }
  for (int pt : removed) removeRtpMap(pt);
  for (int pt : dependent) removeRtpMap(pt);
}

bool Description::Media::parseAttribute(std::string_view attribute) {
  auto [name, value] = SplitAttribute(attribute);
  if (name == "rtpmap") {
    // A malformed rtpmap throws even for a pt that is not in the m= line. A valid one for an
    // unknown pt is ignored.
    RtpMap parsed(value);
    auto it = rtpMaps_.find(parsed.payloadType);
    if (it == rtpMaps_.end()) return true;  // not in the m= line: ignored
    it->second.format = std::move(parsed.format);
    it->second.clockRate = parsed.clockRate;
    it->second.encParams = std::move(parsed.encParams);
    return true;
  }
  if (name == "fmtp" || name == "rtcp-fb") {
    size_t space = value.find(' ');
    std::string_view ptText = value.substr(0, space);
    std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : Trim(value.substr(space + 1));
    // "rtcp-fb:* <value>" is copied to every pt declared by the m= line. For fmtp a "*" fails in
    // ParseInt below.
    if (ptText == "*" && name == "rtcp-fb") {
      for (auto& [pt, map] : rtpMaps_) map.rtcpFbs.emplace_back(rest);
      return true;
    }
    int pt = 0;
    if (!ParseInt(ptText, pt, 0, 127) || rest.empty()) Fail("bad payload attribute", attribute);
    auto it = rtpMaps_.find(pt);
    if (it == rtpMaps_.end()) return true;
    if (name == "fmtp") {
      // Parameters are appended without a duplicate check here; finishParse drops the repeats.
      for (auto part : Split(rest, ";")) {
        part = Trim(part);
        if (!part.empty()) it->second.fmtps.emplace_back(part);
      }
    } else {
      it->second.rtcpFbs.emplace_back(rest);
    }
    return true;
  }
  if (name == "ssrc") {
    // ssrc:<ssrc> <attribute>[:<value>]
    size_t space = value.find(' ');
    uint32_t ssrc = 0;
    std::string_view ssrcText = value.substr(0, space);
    // The SSRC is read as an unsigned 32-bit decimal; an empty value, trailing text or overflow
    // refuses the description.
    auto [ptr, ec] = std::from_chars(ssrcText.data(), ssrcText.data() + ssrcText.size(), ssrc);
    if (ssrcText.empty() || ec != std::errc() || ptr != ssrcText.data() + ssrcText.size())
      Fail("bad ssrc", attribute);
    // One entry per line; finishParse merges the lines of each SSRC.
    Ssrc& entry = ssrcs_.emplace_back(Ssrc{ssrc, {}, {}, {}});
    if (space == std::string_view::npos) return true;
    // Only cname and msid are kept. Other keys, or a bare "ssrc:<n>", still leave an entry for
    // that SSRC. An msid value is "<stream> <track>".
    auto [key, keyValue] = SplitAttribute(Trim(value.substr(space + 1)));
    if (key == "cname") {
      entry.cname = std::string(keyValue);
    } else if (key == "msid") {
      size_t split = keyValue.find(' ');
      entry.msid = std::string(keyValue.substr(0, split));
      if (split != std::string_view::npos)
        entry.trackId = std::string(Trim(keyValue.substr(split + 1)));
    }
    return true;
  }
  return Entry::parseAttribute(attribute);
}

void Description::Media::finishParse() {
  Entry::finishParse();
  for (auto& [pt, map] : rtpMaps_) {
    DropRepeated(map.rtcpFbs);
    DropRepeated(map.fmtps);
  }
  // Example: "ssrc:1 cname:a", "ssrc:1 msid:s t" and "ssrc:2 cname:b" give [1 {cname a, msid s,
  // track t}, 2 {cname b}]. A later "ssrc:1 cname:c" would replace "a". The order of first
  // appearance is kept.
  if (ssrcs_.size() < 2) return;
  // Lines of one SSRC merge into its first entry; a later value replaces an earlier one.
  std::vector<Ssrc> merged;
  std::unordered_map<uint32_t, size_t> index;
  index.reserve(ssrcs_.size());
  for (auto& line : ssrcs_) {
    auto [it, added] = index.try_emplace(line.ssrc, merged.size());
    if (added) {
      merged.push_back(std::move(line));
      continue;
    }
    Ssrc& target = merged[it->second];
    if (line.cname) target.cname = std::move(line.cname);
    if (line.msid) target.msid = std::move(line.msid);
    if (line.trackId) target.trackId = std::move(line.trackId);
  }
  ssrcs_ = std::move(merged);
}

void Description::Media::generateAttributes(std::string& out, std::string_view eol) const {
  // a=rtcp-mux is always written, replacing whatever the parse dropped.
  out += "a=rtcp-mux";
  out += eol;
  for (int pt : order_) {
    const RtpMap& map = rtpMaps_.at(pt);
    std::string ptText = std::to_string(pt);
    // A pt known only from the m= line has no format and gets no rtpmap line. The clock rate is
    // always written, e.g. "a=rtpmap:111 opus/48000/2".
    if (!map.format.empty()) {
      out += "a=rtpmap:" + ptText + ' ' + map.format + '/' + std::to_string(map.clockRate);
      if (!map.encParams.empty()) out += '/' + map.encParams;
      out += eol;
    }
    for (const auto& fb : map.rtcpFbs) {
      out += "a=rtcp-fb:" + ptText + ' ' + fb;
      out += eol;
    }
    if (!map.fmtps.empty()) {
      // Parameters are joined with ';' and no spaces, e.g. "a=fmtp:96 a=1;b=2".
      out += "a=fmtp:" + ptText + ' ';
      for (size_t i = 0; i < map.fmtps.size(); ++i) {
        if (i) out += ';';
        out += map.fmtps[i];
      }
      out += eol;
    }
  }
  // Each SSRC gets at most a cname line and an msid line; its other original lines are not kept.
  for (const auto& s : ssrcs_) {
    std::string prefix = "a=ssrc:" + std::to_string(s.ssrc) + ' ';
    if (s.cname) {
      out += prefix + "cname:" + *s.cname;
      out += eol;
    }
    if (s.msid) {
      out += prefix + "msid:" + *s.msid;
      if (s.trackId) out += ' ' + *s.trackId;
      out += eol;
    }
  }
}

// The m= template has no formats; codecs added later fill order_.
Description::Audio::Audio(std::string mid, Direction direction)
    : Media("audio 9 UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

void Description::Audio::addAudioCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
  RtpMap map;
  map.payloadType = payloadType;
  map.format = std::move(codec);
  // Every audio codec gets a 48000 Hz clock; Opus also gets "2" as its encoding parameter (channel
  // count). A profile such as "minptime=10;useinbandfec=1" becomes two fmtp entries.
  map.clockRate = 48000;
  if (EqualsNoCase(map.format, "opus")) map.encParams = "2";
  if (profile) map.addParameter(*profile);
  addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
  addAudioCodec(payloadType, "opus", std::move(profile));
}

Description::Video::Video(std::string mid, Direction direction)
    : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
  RtpMap map;
  map.payloadType = payloadType;
  map.format = std::move(codec);
  // Every video codec gets a 90000 Hz clock and the three feedback entries nack, nack pli and
  // goog-remb.
  map.clockRate = 90000;
  map.addFeedback("nack");
  map.addFeedback("nack pli");
  map.addFeedback("goog-remb");
  if (profile) map.addParameter(*profile);
  addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H264", std::move(profile));
}

void Description::Video::addH265Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H265", std::move(profile));
}

// ---------------------------------------------------------------------------------------
// Description

std::string Description::typeToString(Type type) {
  // Any other value, including Unspec, gives "unspec".
  switch (type) {
    case Type::Offer:
      return "offer";
    case Type::Answer:
      return "answer";
    case Type::Pranswer:
      return "pranswer";
    case Type::Rollback:
      return "rollback";
    default:
      return "unspec";
  }
}

Description::Type Description::stringToType(std::string_view text) {
  // Case-insensitive; unknown text gives Unspec rather than throwing.
  std::string lower = Lower(text);
  if (lower == "offer") return Type::Offer;
  if (lower == "answer") return Type::Answer;
  if (lower == "pranswer") return Type::Pranswer;
  if (lower == "rollback") return Type::Rollback;
  return Type::Unspec;
}

Description::Description(std::string_view sdp, Type type, Role role) : type_(type), role_(role) {
  parse(sdp);
  // Without an o= line of at least two fields, a random decimal id in 1..2^63-1 is made.
  if (sessionId_.empty()) {
    std::random_device device;
    std::uniform_int_distribution<uint64_t> dist(1, 0x7FFFFFFFFFFFFFFFull);
    sessionId_ = std::to_string(dist(device));
  }
  // Runs after parse(), so a parsed a=setup:actpass in an answer becomes passive.
  hintType(type);
}

Description::Description(std::string_view sdp, std::string_view typeString)
    : Description(sdp, stringToType(typeString)) {}

// The members are default-constructed first, then filled by operator=.
Description::Description(const Description& other) {
  *this = other;
}

Description& Description::operator=(const Description& other) {
  // Needed because entries_ is cleared before other's entries are read.
  if (this == &other) return *this;
  type_ = other.type_;
  role_ = other.role_;
  username_ = other.username_;
  sessionId_ = other.sessionId_;
  iceUfrag_ = other.iceUfrag_;
  icePwd_ = other.icePwd_;
  iceOptions_ = other.iceOptions_;
  iceLite_ = other.iceLite_;
  fingerprint_ = other.fingerprint_;
  attributes_ = other.attributes_;
  candidates_ = other.candidates_;
  ended_ = other.ended_;
  entries_.clear();
  for (const auto& entry : other.entries_) {
    // Deep copy by dynamic type: Application entries are copied as Application, every other entry
    // as Media.
    if (auto* app = dynamic_cast<const Application*>(entry.get())) {
      entries_.push_back(std::make_unique<Application>(*app));
    } else {
      entries_.push_back(std::make_unique<Media>(static_cast<const Media&>(*entry)));
    }
  }
  return *this;
}

Description::~Description() = default;

void Description::hintType(Type type) {
  // Only fills a type not yet known. An Answer whose role is ActPass is turned to Passive.
  if (type_ == Type::Unspec) type_ = type;
  if (type_ == Type::Answer && role_ == Role::ActPass) role_ = Role::Passive;
}

void Description::parse(std::string_view sdp) {
  // Lines are split at '\n'; trailing '\r' and spaces are removed, so "a=mid:0 \r" becomes
  // "a=mid:0", and empty lines are skipped.
  if (sdp.size() > kMaxSdpBytes) Fail("longer than " + std::to_string(kMaxSdpBytes) + " bytes");
  bool first = true;
  Entry* current = nullptr;
  std::vector<std::pair<std::string_view, Entry*>> pendingCandidates;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxLineBytes)
      Fail("line longer than " + std::to_string(kMaxLineBytes) + " bytes", line);
    // Each line must be a lowercase letter followed by '='.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      Fail("malformed line", line);
    // Tab is the only allowed control character. The error message shows only the first two
    // characters, so the control character itself is not echoed.
    for (char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        Fail("control character", line.substr(0, 2));
    }
    char key = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      // The first non-empty line must be v=0; a later v= falls to the default case.
      if (key != 'v' || Trim(value) != "0") Fail("the first line must be \"v=0\"", line);
      first = false;
      continue;
    }
    switch (key) {
      case 'o': {
        auto parts = SplitFields(value);
        // Only the username and the session id are kept; an o= line with fewer than two fields is
        // ignored.
        if (parts.size() >= 2) {
          username_ = std::string(parts[0]);
          sessionId_ = std::string(parts[1]);
        }
        break;
      }
      case 'm': {
        if (entries_.size() >= kMaxMediaSections)
          Fail("more than " + std::to_string(kMaxMediaSections) + " media sections");
        auto parts = SplitFields(value);
        if (parts.size() < 3) Fail("bad media line", line);
        int port = 0;
        // The port is taken before any '/', so "9/2" gives 9.
        std::string_view portText = parts[1].substr(0, parts[1].find('/'));
        if (!ParseInt(portText, port, 0, 65535)) Fail("bad media port", line);
        // The mid starts as the section index ("0", "1", ...) until a=mid replaces it. An
        // application section keeps its protocol and format tail verbatim.
        std::string mid = std::to_string(entries_.size());
        std::unique_ptr<Entry> entry;
        if (parts[0] == "application") {
          auto app = std::make_unique<Application>(mid);
          std::string rest;
          for (size_t i = 2; i < parts.size(); ++i) {
            if (i > 2) rest += ' ';
            rest.append(parts[i]);
          }
          app->description_ = rest;
          entry = std::move(app);
        } else {
          entry = std::make_unique<Media>(value, mid, Direction::Unknown);
        }
        // A port of 0 marks a removed section, which generateSdp writes with port 0 and without
        // transport lines or candidates.
        entry->removed_ = port == 0;
        current = entry.get();
        entries_.push_back(std::move(entry));
        break;
      }
      case 'b':
        // Only for a Media section; a malformed value and a session-level b= line are ignored.
        if (current && value.starts_with("AS:")) {
          if (auto* media = dynamic_cast<Media*>(current)) {
            int bitrate = 0;
            if (ParseInt(value.substr(3), bitrate, 0, 0x7FFFFFFF)) media->setBitrate(bitrate);
          }
        }
        break;
      case 'a': {
        std::string_view attribute = Trim(value);
        auto [name, attrValue] = SplitAttribute(attribute);
        if (name == "candidate") {
          if (pendingCandidates.size() >= kMaxCandidates)
            Fail("more than " + std::to_string(kMaxCandidates) + " candidates");
          // Candidates are only collected here, because their section's mid may still change
          // through a later a=mid line.
          pendingCandidates.emplace_back(attribute, current);
        } else if (name == "end-of-candidates") {
          ended_ = true;
        } else if (name == "ice-ufrag" || name == "ice-pwd") {
          attrValue = Trim(attrValue);
          if (!IsIceCredential(attrValue)) Fail("bad ICE credential", line);
          auto& target = name == "ice-ufrag" ? iceUfrag_ : icePwd_;
          // The first occurrence wins across the session and all sections. Every occurrence is
          // still validated.
          if (!target) target = std::string(attrValue);
        } else if (name == "ice-options") {
          // Options add up across lines; repeats are dropped after the loop.
          for (auto option : SplitFields(attrValue)) iceOptions_.emplace_back(option);
        } else if (name == "ice-lite") {
          iceLite_ = true;
        } else if (name == "fingerprint") {
          auto parts = SplitFields(attrValue);
          if (parts.size() != 2) Fail("bad fingerprint", line);
          std::string algorithm = Lower(parts[0]);
          auto normalized = NormalizeFingerprint(algorithm, parts[1]);
          if (!normalized) Fail("bad fingerprint", line);
          // Every fingerprint line must be valid. The first one is kept unless a later sha-256
          // line replaces one with another algorithm.
          if (!fingerprint_ || (algorithm == "sha-256" && fingerprint_->algorithm != "sha-256"))
            fingerprint_ = Fingerprint{algorithm, *normalized};
        } else if (name == "setup") {
          attrValue = Trim(attrValue);
          // The last setup line wins; any value other than the three refuses the description.
          if (attrValue == "actpass")
            role_ = Role::ActPass;
          else if (attrValue == "active")
            role_ = Role::Active;
          else if (attrValue == "passive")
            role_ = Role::Passive;
          else
            Fail("bad setup", line);
        } else if (name == "group" && attrValue.starts_with("BUNDLE")) {
          // rewritten from the sections on generation
        } else if (current) {
          // Attributes the section does not model are kept verbatim and written back after its
          // generated lines.
          if (!current->parseAttribute(attribute)) current->attributes_.emplace_back(attribute);
        } else {
          attributes_.emplace_back(attribute);
        }
        break;
      }
      default:
        break;  // v= repeated, s=, t=, c=, i=, u=, e=, p=, z=, k=, r=: rewritten or not used
    }
  }
  DropRepeated(iceOptions_);
  DropRepeated(attributes_);
  // The mids are checked after every section is finished, so two sections with the same a=mid
  // refuse the description.
  std::unordered_set<std::string_view> mids;
  mids.reserve(entries_.size());
  for (auto& entry : entries_) {
    entry->finishParse();
    if (!mids.insert(entry->mid()).second) Fail("the same mid on two media sections", entry->mid());
  }
  // A candidate that cannot be read refuses the whole description: it is the peer's
  // address, and a peer that writes it wrongly is not to be half-trusted.
  std::unordered_set<std::string> seen;
  seen.reserve(pendingCandidates.size());
  for (auto& [text, entry] : pendingCandidates) {
    try {
      // Session-level candidates go to the first section's mid. Duplicates by identity() keep the
      // first copy. A parse error is rethrown through Fail with the candidate text.
      Candidate candidate(text, entry ? entry->mid() : bundleMid());
      if (seen.insert(candidate.identity()).second) candidates_.push_back(std::move(candidate));
    } catch (const std::invalid_argument& e) {
      Fail(e.what(), text);
    }
  }
}

std::string Description::bundleMid() const {
  // "0" when there are no sections.
  return entries_.empty() ? std::string("0") : entries_.front()->mid();
}

void Description::setIceCredentials(std::string ufrag, std::string pwd) {
  // Not validated here, unlike credentials read by parse().
  iceUfrag_ = std::move(ufrag);
  icePwd_ = std::move(pwd);
}

void Description::setFingerprint(Fingerprint fingerprint) {
  // The algorithm is lowered and the value upper-cased; an unknown algorithm or a malformed value
  // throws.
  std::string algorithm = Lower(fingerprint.algorithm);
  auto normalized = NormalizeFingerprint(algorithm, fingerprint.value);
  if (!normalized) throw std::invalid_argument("Invalid certificate fingerprint");
  fingerprint_ = Fingerprint{algorithm, *normalized};
}

void Description::addAttribute(std::string attribute) {
  AddUnique(attributes_, std::move(attribute));
}

void Description::removeAttribute(std::string_view attribute) {
  std::erase_if(attributes_, [&](const std::string& a) { return a == attribute; });
}

bool Description::hasCandidate(const Candidate& candidate) const {
  return std::find(candidates_.begin(), candidates_.end(), candidate) != candidates_.end();
}

void Description::addCandidate(Candidate candidate) {
  // A candidate without a mid is assigned to the first section. Duplicates by operator== are
  // ignored.
  if (candidate.mid().empty()) candidate.hintMid(bundleMid());
  if (!hasCandidate(candidate)) candidates_.push_back(std::move(candidate));
}

void Description::addCandidates(std::vector<Candidate> candidates) {
  for (auto& c : candidates) addCandidate(std::move(c));
}

std::vector<Candidate> Description::extractCandidates() {
  std::vector<Candidate> out = std::move(candidates_);
  // A moved-from vector is valid but unspecified, so it is cleared explicitly. ended_ is reset so
  // that output without candidates does not end with a=end-of-candidates.
  candidates_.clear();
  ended_ = false;
  return out;
}

std::string Description::generateSdp(std::string_view eol) const {
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += eol;
  };
  line("v=0");
  // The o= line always has version 0 and a placeholder address; only the username and session id
  // come from the description.
  line("o=" + username_ + ' ' + sessionId_ + " 0 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  std::string bundle = "a=group:BUNDLE";
  bool any = false;
  // The BUNDLE group lists the non-removed sections only. Example: sections "0", removed "1" and
  // "2" give "a=group:BUNDLE 0 2".
  for (const auto& entry : entries_) {
    if (entry->isRemoved()) continue;
    bundle += ' ' + entry->mid();
    any = true;
  }
  if (any) line(bundle);
  if (iceLite_) line("a=ice-lite");
  if (!iceOptions_.empty()) {
    std::string options = "a=ice-options:";
    for (size_t i = 0; i < iceOptions_.size(); ++i) {
      if (i) options += ' ';
      options += iceOptions_[i];
    }
    line(options);
  }
  for (const auto& attribute : attributes_) line("a=" + attribute);
  // Built once and written both here and again in each non-removed section.
  std::string transport;  // ICE and DTLS lines, written at session level and in each section
  auto transportLine = [&](std::string_view text) {
    transport += text;
    transport += eol;
  };
  if (iceUfrag_) transportLine("a=ice-ufrag:" + *iceUfrag_);
  if (icePwd_) transportLine("a=ice-pwd:" + *icePwd_);
  if (fingerprint_)
    transportLine("a=fingerprint:" + fingerprint_->algorithm + ' ' + fingerprint_->value);
  switch (role_) {
    case Role::ActPass:
      transportLine("a=setup:actpass");
      break;
    case Role::Active:
      transportLine("a=setup:active");
      break;
    case Role::Passive:
      transportLine("a=setup:passive");
      break;
  }
  out += transport;

  std::string firstMid = bundleMid();
  for (size_t index = 0; index < entries_.size(); ++index) {
    const Entry& entry = *entries_[index];
    out += entry.generateSdp(eol);
    if (entry.isRemoved()) continue;
    out += transport;
    for (const auto& candidate : candidates_) {
      // A candidate goes to the section with its mid. The first section also takes candidates
      // whose mid matches no section, unless that section is removed, since a removed section
      // skips this loop.
      bool here = candidate.mid() == entry.mid() || (index == 0 && !hasMid(candidate.mid()));
      if (here) line(static_cast<std::string>(candidate));
    }
    // Written only in the first section, and only when it is not removed.
    if (ended_ && index == 0) line("a=end-of-candidates");
  }
  return out;
}

int Description::addMedia(Media media) {
  // A section with the same mid is replaced in place and keeps its index; otherwise the new one is
  // appended. The index is returned in both cases.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->mid() == media.mid()) {
      entries_[i] = std::make_unique<Media>(std::move(media));
      return static_cast<int>(i);
    }
  }
  entries_.push_back(std::make_unique<Media>(std::move(media)));
  return static_cast<int>(entries_.size() - 1);
}

int Description::addMedia(Application application) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->mid() == application.mid()) {
      entries_[i] = std::make_unique<Application>(std::move(application));
      return static_cast<int>(i);
    }
  }
  entries_.push_back(std::make_unique<Application>(std::move(application)));
  return static_cast<int>(entries_.size() - 1);
}

int Description::addApplication(std::string mid) {
  return addMedia(Application(std::move(mid)));
}

int Description::addVideo(std::string mid, Direction direction) {
  return addMedia(Video(std::move(mid), direction));
}

int Description::addAudio(std::string mid, Direction direction) {
  return addMedia(Audio(std::move(mid), direction));
}

void Description::clearMedia() {
  entries_.clear();
}

std::variant<Description::Media*, Description::Application*> Description::media(
    unsigned int index) {
  // Throws std::out_of_range past the end; the variant tells application sections from media ones.
  if (index >= entries_.size()) throw std::out_of_range("Media index out of range");
  if (auto* app = dynamic_cast<Application*>(entries_[index].get())) return app;
  return static_cast<Media*>(entries_[index].get());
}

std::variant<const Description::Media*, const Description::Application*> Description::media(
    unsigned int index) const {
  if (index >= entries_.size()) throw std::out_of_range("Media index out of range");
  if (auto* app = dynamic_cast<const Application*>(entries_[index].get())) return app;
  return static_cast<const Media*>(entries_[index].get());
}

Description::Application* Description::application() {
  // Returns the first application section, or null.
  for (auto& entry : entries_) {
    if (auto* app = dynamic_cast<Application*>(entry.get())) return app;
  }
  return nullptr;
}

const Description::Application* Description::application() const {
  // The const overload reuses the non-const search; the result is returned as const again.
  return const_cast<Description*>(this)->application();
}

bool Description::hasApplication() const {
  return application() != nullptr;
}

bool Description::hasAudioOrVideo() const {
  // True when any section is not an application section.
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& entry) {
    return dynamic_cast<const Application*>(entry.get()) == nullptr;
  });
}

bool Description::hasMid(std::string_view mid) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& entry) { return entry->mid() == mid; });
}

}  // namespace rtc
