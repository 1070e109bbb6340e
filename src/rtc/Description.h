#pragma once
// The SDP model (RFC 8866) of a WebRTC session: a session part and a list of media
// sections, with BUNDLE, ICE credentials and candidates, DTLS setup and fingerprint,
// SCTP data-channel parameters and RTP payload maps. Parsing throws
// std::invalid_argument on text that is not SDP; generation writes CRLF lines.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtc/Candidate.h"

namespace rtc {

class Description {
 public:
  // What a description may hold. Parsing refuses larger input, so that a peer's text costs
  // time and memory in proportion to these bounds at most.
  static constexpr size_t kMaxSdpBytes = 1048576;   // the whole text
  static constexpr size_t kMaxLineBytes = 4096;     // one line, without its end
  static constexpr size_t kMaxMediaSections = 1024;  // m= lines
  static constexpr size_t kMaxCandidates = 256;      // a=candidate lines

  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  enum class Role { ActPass, Passive, Active };
  enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

  static std::string typeToString(Type type);
  static Type stringToType(std::string_view text);  // unknown text gives Unspec

  // One media section: "m=" line, mid, direction and attributes.
  class Entry {
   public:
    virtual ~Entry() = default;

    struct ExtMap {
      int id = 0;
      std::string uri;
      std::string attributes;  // extension attributes after the URI, if any
      Direction direction = Direction::Unknown;
    };

    // "audio", "video", "application" or what the m= line names.
    const std::string& type() const { return type_; }
    // The rest of the m= line after the port ("UDP/TLS/RTP/SAVPF 96 97").
    virtual std::string description() const { return description_; }
    const std::string& mid() const { return mid_; }
    void setMid(std::string mid) { mid_ = std::move(mid); }
    Direction direction() const { return direction_; }
    void setDirection(Direction direction) { direction_ = direction; }
    // A removed section is written with port 0.
    bool isRemoved() const { return removed_; }
    void markRemoved() { removed_ = true; }

    // Attributes this model does not interpret, without "a=", in order, no duplicates.
    const std::vector<std::string>& attributes() const { return attributes_; }
    void addAttribute(std::string attribute);
    // Removes every attribute equal to `attribute`.
    void removeAttribute(std::string_view attribute);
    // Removes every attribute that starts with `prefix`.
    void removeAttributesWithPrefix(std::string_view prefix);

    std::vector<int> extIds() const;
    const ExtMap* extMap(int id) const;
    void addExtMap(ExtMap map);
    void removeExtMap(int id);

    // The section's lines ("m=" first), each followed by `eol`.
    std::string generateSdp(std::string_view eol = "\r\n") const;

   protected:
    Entry(std::string type, std::string description, std::string mid, Direction direction);
    // Takes one attribute (without "a="); returns false when it is not this class's.
    // While parsing, lists are appended to as they come; finishParse then drops repeated
    // values (keeping the first), so that parsing stays linear in the text.
    virtual bool parseAttribute(std::string_view attribute);
    virtual void finishParse();
    virtual void generateAttributes(std::string& out, std::string_view eol) const;
    void generateCommon(std::string& out, std::string_view eol) const;

    std::string type_;
    std::string description_;
    std::string mid_;
    Direction direction_ = Direction::Unknown;
    bool removed_ = false;
    std::vector<std::string> attributes_;
    std::map<int, ExtMap> extMaps_;

    friend class Description;
  };

  // The data-channel section ("m=application 9 UDP/DTLS/SCTP webrtc-datachannel").
  class Application : public Entry {
   public:
    explicit Application(std::string mid = "data");
    std::optional<uint16_t> sctpPort() const { return sctpPort_; }
    void setSctpPort(uint16_t port) { sctpPort_ = port; }
    std::optional<size_t> maxMessageSize() const { return maxMessageSize_; }
    void setMaxMessageSize(size_t size) { maxMessageSize_ = size; }
    Application reciprocate() const;

   private:
    bool parseAttribute(std::string_view attribute) override;
    void generateAttributes(std::string& out, std::string_view eol) const override;
    std::optional<uint16_t> sctpPort_;
    std::optional<size_t> maxMessageSize_;
  };

  // An RTP media section (audio or video).
  class Media : public Entry {
   public:
    struct RtpMap {
      RtpMap() = default;
      // From "<pt> <format>/<clock>[/<params>]" (the rtpmap value).
      explicit RtpMap(std::string_view rtpmapValue);
      int payloadType = 0;
      std::string format;
      int clockRate = 0;
      std::string encParams;
      std::vector<std::string> rtcpFbs;  // "nack", "nack pli", ...
      std::vector<std::string> fmtps;    // "apt=96", "profile-level-id=42e01f", ...

      // Adds a feedback type unless it is present already.
      void addFeedback(std::string feedback);
      void removeFeedback(std::string_view feedback);
      // Adds format parameters ("a=b;c=d" is split at ';').
      void addParameter(std::string_view parameter);
      void removeParameter(std::string_view parameter);
    };

    struct Ssrc {
      uint32_t ssrc = 0;
      std::optional<std::string> cname;
      std::optional<std::string> msid;
      std::optional<std::string> trackId;
    };

    // mline: "video 9 UDP/TLS/RTP/SAVPF" or just "video" (the profile is then
    // UDP/TLS/RTP/SAVPF); payload types come from the maps added later.
    Media(std::string_view mline, std::string mid, Direction direction = Direction::SendOnly);
    // Parses the text of one media section (starting with its m= line).
    explicit Media(std::string_view sdp);

    std::string description() const override;
    // The section as the other side answers it: sendonly and recvonly swapped.
    Media reciprocate() const;

    void addSSRC(uint32_t ssrc, std::optional<std::string> name,
                 std::optional<std::string> msid = std::nullopt,
                 std::optional<std::string> trackId = std::nullopt);
    void removeSSRC(uint32_t ssrc);
    void clearSSRCs();
    bool hasSSRC(uint32_t ssrc) const;
    std::vector<uint32_t> getSSRCs() const;
    const std::vector<Ssrc>& ssrcs() const { return ssrcs_; }
    std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

    int bitrate() const { return bitrate_; }
    void setBitrate(int bitrate) { bitrate_ = bitrate; }

    bool hasPayloadType(int payloadType) const;
    // Payload types in the order of the m= line.
    std::vector<int> payloadTypes() const;
    // Null when the section has no such payload type.
    RtpMap* rtpMap(int payloadType);
    const RtpMap* rtpMap(int payloadType) const;
    // Adds or replaces the map of `map.payloadType`.
    void addRtpMap(RtpMap map);
    void removeRtpMap(int payloadType);
    // Removes every payload type whose format equals `format` (ignoring case) and those
    // whose format parameters say "apt=<removed payload type>".
    void removeFormat(std::string_view format);

   protected:
    bool parseAttribute(std::string_view attribute) override;
    void finishParse() override;
    void generateAttributes(std::string& out, std::string_view eol) const override;
    std::string profile_ = "UDP/TLS/RTP/SAVPF";
    std::vector<int> order_;  // payload types in m= line order
    std::map<int, RtpMap> rtpMaps_;
    std::vector<Ssrc> ssrcs_;
    int bitrate_ = -1;
  };

  class Audio : public Media {
   public:
    explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
    void addAudioCodec(int payloadType, std::string codec,
                       std::optional<std::string> profile = std::nullopt);
    // Opus at 48000 Hz, 2 channels.
    void addOpusCodec(int payloadType, std::optional<std::string> profile = std::nullopt);
  };

  class Video : public Media {
   public:
    explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
    // Adds `codec`/90000 with the feedback "nack", "nack pli" and "goog-remb".
    void addVideoCodec(int payloadType, std::string codec,
                       std::optional<std::string> profile = std::nullopt);
    static constexpr const char* kDefaultH264Profile =
        "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
    void addH264Codec(int payloadType, std::optional<std::string> profile = kDefaultH264Profile);
    void addH265Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
  };

  struct Fingerprint {
    std::string algorithm;  // lower case: "sha-256", ...
    std::string value;      // upper-case hex pairs separated by ':'
  };

  explicit Description(std::string_view sdp, Type type = Type::Unspec, Role role = Role::ActPass);
  Description(std::string_view sdp, std::string_view typeString);
  Description(const Description& other);
  Description& operator=(const Description& other);
  Description(Description&&) noexcept = default;
  Description& operator=(Description&&) noexcept = default;
  ~Description();

  Type type() const { return type_; }
  std::string typeString() const { return typeToString(type_); }
  void hintType(Type type);
  Role role() const { return role_; }
  void setRole(Role role) { role_ = role; }
  // The first media section's mid ("0" when there is none).
  std::string bundleMid() const;

  std::optional<std::string> iceUfrag() const { return iceUfrag_; }
  std::optional<std::string> icePwd() const { return icePwd_; }
  void setIceCredentials(std::string ufrag, std::string pwd);
  std::vector<std::string> iceOptions() const { return iceOptions_; }
  bool iceLite() const { return iceLite_; }
  std::optional<Fingerprint> fingerprint() const { return fingerprint_; }
  // Throws std::invalid_argument when the value is not hex pairs of the digest's size.
  void setFingerprint(Fingerprint fingerprint);

  // Session-level attributes this model does not interpret (without "a="), no duplicates.
  const std::vector<std::string>& attributes() const { return attributes_; }
  void addAttribute(std::string attribute);
  void removeAttribute(std::string_view attribute);

  bool hasCandidate(const Candidate& candidate) const;
  void addCandidate(Candidate candidate);
  void addCandidates(std::vector<Candidate> candidates);
  void endCandidates() { ended_ = true; }
  bool ended() const { return ended_; }
  std::vector<Candidate> candidates() const { return candidates_; }
  size_t candidateCount() const { return candidates_.size(); }
  // Removes and returns every candidate (and the end-of-candidates mark).
  std::vector<Candidate> extractCandidates();

  std::string generateSdp(std::string_view eol = "\r\n") const;
  explicit operator std::string() const { return generateSdp(); }

  // Appends a section; a section with a mid already present replaces that section.
  // Returns its index.
  int addMedia(Media media);
  int addMedia(Application application);
  int addApplication(std::string mid = "data");
  int addVideo(std::string mid = "video", Direction direction = Direction::SendOnly);
  int addAudio(std::string mid = "audio", Direction direction = Direction::SendOnly);
  void clearMedia();

  unsigned int mediaCount() const { return static_cast<unsigned int>(entries_.size()); }
  // Throws std::out_of_range for a bad index.
  std::variant<Media*, Application*> media(unsigned int index);
  std::variant<const Media*, const Application*> media(unsigned int index) const;
  Application* application();
  const Application* application() const;
  bool hasApplication() const;
  bool hasAudioOrVideo() const;
  bool hasMid(std::string_view mid) const;

 private:
  void parse(std::string_view sdp);

  Type type_ = Type::Unspec;
  Role role_ = Role::ActPass;
  std::string username_ = "-";
  std::string sessionId_;
  std::optional<std::string> iceUfrag_;
  std::optional<std::string> icePwd_;
  std::vector<std::string> iceOptions_;
  bool iceLite_ = false;
  std::optional<Fingerprint> fingerprint_;
  std::vector<std::string> attributes_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<Candidate> candidates_;
  bool ended_ = false;
};

}  // namespace rtc
