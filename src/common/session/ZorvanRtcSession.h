#pragma once
// zorvan::Session: one WebRTC peer connection with its tracks and data channels, confined
// to a private owner thread behind a flat interface. Any thread may call any operation;
// the calls run one at a time on the owner thread. Notifications come back as events on
// that thread, through the callback given to the constructor.
//
// Once the session has begun stopping, every operation called from another thread throws
// std::runtime_error("RTC session is stopping"). The last reference to a session must be
// released on a thread other than its owner thread.
//
// Media callbacks never call blocking session operations. The two media callbacks of
// ZrtcSessionConfig (access units, audio frames) run on the peer layer's network thread or
// a native receiver's timer thread while the owner thread may be waiting for them to end:
// removing a video track and stopping the session wait for the track's running callbacks.
// A media callback that calls an operation which waits for the owner thread (every
// operation below that runs on the owner thread, Post and Stop) would therefore never
// return. Such a call is a contract violation: outside optimised release builds it logs
// the operation and aborts the process at once instead of hanging. From a media callback
// only QueueStats, TryPost and Emit may be called; anything else is handed to a thread of
// the application first.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/session/MediaCallbackScope.h"
#include "common/session/NativeThread.h"
#include "common/video/NativeVideoDepacketizer.h"
#include "common/session/ZorvanRtcRecords.h"

namespace rtc {
class DataChannel;
class Description;
class MediaHandler;
class PeerConnection;
class RtpPacketizationConfig;
class Track;
}  // namespace rtc

namespace zorvan {

class NativeVideoReceiverHandler;
class ScreamController;
class ScreamSenderHandler;
struct MediaSink;
namespace protocol {
class NativeVideoPacketizer;
}

// Limits of the session library.
inline constexpr size_t kSessionTaskLimit = 64;
inline constexpr size_t kSessionEventLimit = 256;
inline constexpr uint64_t kSessionEventByteLimit = 1048576;
inline constexpr size_t kSessionLabelMaxBytes = 128;
inline constexpr size_t kSessionMessageMaxBytes = 65536;
inline constexpr size_t kSessionBufferLimit = 262144;
inline constexpr size_t kSessionBufferedAmountLowThreshold = 16384;
// The peer's channel messages the session and its caller hold at one time: from the
// moment the session takes one from the peer connection until the caller lets go of its
// event (Event::credit). While they fill this window the session takes no more, and the
// peer is held back by SCTP's own flow control, so that a burst from a healthy peer waits
// instead of overflowing the event queue. The window leaves half of the event queue's
// count and room for other events in its bytes.
inline constexpr size_t kSessionReceiveWindowMessages = 128;
inline constexpr size_t kSessionReceiveWindowBytes = 512 * 1024;
static_assert(kSessionReceiveWindowMessages <= kSessionEventLimit / 2);
static_assert(kSessionReceiveWindowBytes >= kSessionMessageMaxBytes &&
              kSessionReceiveWindowBytes <= kSessionEventByteLimit / 2);
// Bytes the units under reassembly of all native video receivers of one session may hold
// together, however many receiving tracks the host adds.
inline constexpr size_t kSessionUnitBufferBudgetBytes = protocol::kUnitBufferBudgetBytes;
// Channels the peer may open with labels of its own; further ones are closed at once.
inline constexpr size_t kMaxPeerOpenedChannels = 32;
// Channels the peer opened that may wait for the owner thread at one time; a flood beyond
// it is closed on arrival, so it cannot fill the task queue.
inline constexpr size_t kMaxPendingPeerChannels = 48;
// In-session signaling messages that may wait for the owner thread at one time; further
// ones are dropped and counted, so a flood cannot fill the task queue either.
inline constexpr size_t kMaxPendingSignalingMessages = 8;
// Tasks the peer layer's callbacks may have queued for the owner thread at one time, beside
// and apart from the kSessionTaskLimit tasks of Post: the channels and signaling messages
// above, and one task that carries every coalesced notice (connection state, gathering,
// local description, relayed candidate, route check). Those callbacks run on the network
// thread that every peer connection of the process shares, so they hand their work over
// without ever waiting for queue space.
inline constexpr size_t kSessionPeerTaskLimit =
    kMaxPendingPeerChannels + kMaxPendingSignalingMessages + 1;
inline constexpr const char* kSessionThreadName = "Zorvanesse RTC session";
inline constexpr const char* kSignalingChannelLabel = "zorvanesse/rtc-signaling/1";
inline constexpr const char* kSessionStoppingMessage = "RTC session is stopping";

// One data channel of a session: keeps the channel, serialises sends on it, applies the
// caller's buffered-amount limit and counts what happens. Lock order: send mutex before
// state mutex; the state mutex is never held while calling into the peer layer to send.
class RtcChannel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> channel);

  // Sends one message. With `take`, its bytes go as a binary message and the vector is
  // left empty once sent. Never throws.
  ZrtcResult Send(const void* data, size_t size, bool binary, size_t bufferLimit,
                  std::vector<std::byte>* take = nullptr);
  // Closes for good: no send succeeds and the channel's callbacks are dropped before it
  // is closed, so no event follows. Never throws.
  void Close();
  // The statistics with the current buffered amount.
  ZrtcDataChannelStats Stats();
  // Takes `channel` in place of the current one unless the wrapper is closed. Returns
  // the replaced channel (null when there was none or nothing was replaced); `replaced`
  // tells whether the new channel was taken.
  std::shared_ptr<rtc::DataChannel> Replace(std::shared_ptr<rtc::DataChannel> channel,
                                            bool* replaced);
  // The buffered amount fell to the threshold on `channel`.
  void NoteBufferedAmountLow(const rtc::DataChannel& channel);
  std::shared_ptr<rtc::DataChannel> Channel();
  // Drops a channel the session does not keep: none of its callbacks reaches the session.
  static void Discard(const std::shared_ptr<rtc::DataChannel>& channel) noexcept;

 private:
  void SampleLocked(uint64_t buffered);

  std::shared_ptr<rtc::DataChannel> channel_;
  std::mutex stateMutex_;
  std::mutex sendMutex_;
  ZrtcDataChannelStats stats_{};
  bool closed_ = false;
};

class Session {
 public:
  enum class EventKind : uint32_t {
    LocalOffer = 1,
    LocalAnswer = 2,
    Connected = 3,
    Disconnected = 4,
    Error = 5,
    ChannelOpen = 6,
    ChannelClosed = 7,
    ChannelMessage = 8,
    KeyframeRequested = 9,
    KeyframeNeeded = 10,
    VideoRate = 11,
    ChannelBufferedAmountLow = 12,
    SelectedRoute = 13,
    GatheringState = 14,
    ScreamStatistics = 15,
  };

  struct Event {
    EventKind kind = EventKind::Error;
    std::string text;
    std::vector<std::byte> data;
    bool binary = false;
    int64_t enqueuedAt = 0;  // steady clock, nanoseconds
    // A ChannelMessage's place in the receive window (kSessionReceiveWindowMessages):
    // held until the last copy of the event, or of this member, is dropped, so a caller
    // that hands the event on to another thread keeps the peer held back until the
    // message is handled there. Callers that keep events must drop it first.
    std::shared_ptr<const void> credit;
  };

  // Starts the owner thread. Throws when the thread cannot be created.
  explicit Session(std::function<void(Event)> onEvent);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ZrtcResult Create(ZrtcSessionConfig config);
  ZrtcResult AddChannel(const char* label, bool ordered, int maxRetransmits);
  ZrtcResult CreateOffer();
  ZrtcResult SetRemote(bool offer, const char* sdp);
  // One message with the buffered-amount limit of kSessionBufferLimit; copies the bytes.
  ZrtcResult Send(const char* label, const void* data, size_t size, bool binary);
  // One binary message taking the vector's storage; the vector is left empty once sent.
  ZrtcResult Send(const char* label, std::vector<std::byte>& data, size_t bufferLimit);
  // Media tracks, registered before the offer (CreateOffer) or the remote offer (SetRemote)
  // that negotiates them; names are 1 to 128 bytes.
  ZrtcResult AddVideo(const char* name, bool send);
  ZrtcResult AddAudio(const char* name, bool send);
  // One Opus packet on a sending audio track, `timestamp` in 48 kHz units.
  ZrtcResult SendAudio(const char* name, const void* data, size_t size, unsigned timestamp);
  // In-session changes of the side that answered the first offer: retire a video track
  // (its section stays, inactive, for reuse) and offer the current tracks to the peer.
  ZrtcResult RemoveVideo(const char* name);
  ZrtcResult Renegotiate();
  ZrtcNetworkStats NetworkStats();
  ZrtcSecurityState SecurityState();
  ZrtcDataChannelStats ChannelStats(const char* label);
  // Runs on the calling thread; valid at any time, also after Stop.
  ZrtcQueueStats QueueStats();
  // Shuts the session down. Off the owner thread it waits for the shutdown and joins the
  // owner thread; on it (inside the event callback) it returns at once and the session
  // stops after the current round. Repeated calls do nothing.
  void Stop();

  // Runs `callable` on the owner thread and returns its result: at once when called on
  // the owner thread, else queued and waited for. Throws std::runtime_error
  // ("RTC session is stopping") when the session no longer accepts tasks; rethrows what
  // the callable threw.
  template <typename F>
  std::invoke_result_t<F&> Invoke(F&& callable) {
    using R = std::invoke_result_t<F&>;
    if (thread_.IsCurrent()) return callable();
    ExpectMayWait("an operation");
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(callable));
    std::future<R> result = task->get_future();
    if (!Post([task] { (*task)(); })) throw std::runtime_error(kSessionStoppingMessage);
    return result.get();
  }

  // Queues a task for the owner thread; blocks while kSessionTaskLimit tasks are queued.
  // False (and the task is destroyed unrun) once the session no longer accepts tasks.
  // Never call it on the owner thread. The peer layer's callbacks do not use it: they
  // have a hand-over of their own that never waits (kSessionPeerTaskLimit).
  bool Post(std::function<void()> task);
  // Queues a task only when there is room, never blocking: for callers that may hold
  // a lock the owner thread needs. False (and the task is destroyed unrun) when
  // kSessionTaskLimit tasks are queued or the session no longer accepts tasks.
  bool TryPost(std::function<void()> task);
  // Queues an event, or drops it; never throws, never blocks beyond the queue mutex.
  void Emit(Event&& event) noexcept;
  void Emit(EventKind kind, std::string text = {}, std::string_view data = {},
            bool binary = false) noexcept;
  void EmitError(std::string_view message, const char* code) noexcept;

  bool OnOwnerThread() const { return thread_.IsCurrent(); }
  // Channels the peer opened that the session closed: beyond the cap, or in a flood.
  uint64_t PeerChannelsRefused() const { return peerChannelsRefused_.load(); }
  // Signaling messages dropped because too many were already waiting for the owner thread.
  uint64_t SignalingMessagesDropped() const { return signalingDropped_.load(); }
  // In-session descriptions that failed before they changed anything (for example an offer
  // the SDP model cannot read): logged and counted, the session goes on without an event.
  uint64_t SignalingMessagesFailed() const { return signalingFailed_.load(); }

 private:
  using Message = std::variant<std::vector<std::byte>, std::string>;

  // One video track: what was asked for, its negotiated track and handler chain.
  struct VideoState {
    VideoState();
    ~VideoState();
    VideoState(VideoState&&) noexcept;
    VideoState& operator=(VideoState&&) noexcept;

    std::string name;
    bool send = false;
    std::shared_ptr<rtc::Track> track;
    uint32_t ssrc = 0;
    uint32_t targetBitrate = 20000000;
    double frameRate = 120.0;
    uint32_t codec = 0;
    uint8_t payloadType = 120;
    std::shared_ptr<rtc::MediaHandler> depacketizer;
    std::shared_ptr<ScreamSenderHandler> senderHandler;
    std::shared_ptr<NativeVideoReceiverHandler> receiverHandler;
    std::unique_ptr<protocol::NativeVideoPacketizer, void (*)(protocol::NativeVideoPacketizer*)>
        packetizer{nullptr, nullptr};
    uint8_t packetizerSetting = 2;
    bool pacerRegistered = false;
  };

  // One audio track.
  struct AudioState {
    std::string name;
    bool send = false;
    std::shared_ptr<rtc::Track> track;
    uint32_t ssrc = 0;
    uint8_t payloadType = 111;
    std::shared_ptr<rtc::RtpPacketizationConfig> packetizationConfig;
    std::shared_ptr<rtc::MediaHandler> handler;
  };

  // One queued task; `fromPeer` marks the peer layer's hand-overs, which are counted
  // against kSessionPeerTaskLimit instead of kSessionTaskLimit.
  struct QueuedTask {
    std::function<void()> run;
    bool fromPeer = false;
  };
  // Owner-thread work a peer-layer callback asks for; several notices raised before the
  // owner thread gets to them are handled together by one task.
  enum PeerNotice : uint32_t {
    kNoticeRelayCandidate = 1u << 0,     // a relayed local candidate was gathered
    kNoticeGatheringComplete = 1u << 1,  // local ICE gathering completed
    kNoticeLocalDescription = 1u << 2,   // the local description changed
    kNoticeRouteCheck = 1u << 3,         // connected, or a rate-controller statistics line
  };

  // Called before every wait for the owner thread: a media callback must not wait for it
  // (see the top of this file). Aborts with a message naming `operation` in builds with
  // contract checks, else logs it once per process and lets the call go on.
  static void ExpectMayWait(const char* operation) noexcept;

  void RunOwner();
  // Post and TryPost: appends `task` when fewer than kSessionTaskLimit are queued,
  // else waits for space or gives up.
  bool QueueTask(std::function<void()>& task, bool waitForSpace);
  // The peer layer's hand-over: appends `task` when fewer than kSessionPeerTaskLimit
  // peer tasks are queued, never waiting. False (and the task is destroyed unrun) when
  // the session stops or, should the per-kind caps above have been bypassed, the peer
  // share is full. Any thread; never blocks beyond the queue mutex.
  bool HandOver(std::function<void()> task);
  // Raises notices for the owner thread; queues the task that handles them unless one
  // is queued already. Never blocks beyond the queue mutex.
  void NotifyOwner(uint32_t notices) noexcept;
  void RunNotices();
  std::shared_future<void> RequestShutdown();
  void Shutdown();

  ZrtcResult CreateOnOwner(const ZrtcSessionConfig& config);
  void InstallPeerCallbacks();
  ZrtcResult AddChannelOnOwner(const char* label, bool ordered, int maxRetransmits);
  ZrtcResult CreateOfferOnOwner();
  ZrtcResult SetRemoteOnOwner(bool offer, const char* sdp);
  ZrtcResult SendOnOwner(const char* label, const void* data, size_t size, bool binary,
                         size_t bufferLimit, std::vector<std::byte>* take);
  ZrtcDataChannelStats ChannelStatsOnOwner(const char* label);
  // Wraps a data channel, enters it in the channel table and installs its callbacks.
  // `peerOpened` marks channels the peer opened (they count against the peer's cap).
  void ConfigureChannel(std::shared_ptr<rtc::DataChannel> channel, bool peerOpened);
  void EventMessage(const std::string& label, Message message, std::shared_ptr<const void> credit);
  void NoteRefusedPeerChannel() noexcept;
  void PublishLocalDescription();
  void ReportSelectedRoute();
  bool GatheringComplete() const;

  // Media seams: the tracks, their negotiation and the rate controller.
  void CreateRateController();
  void StopRateController();
  void BuildLocalMedia();
  void AcceptRemoteMedia(const rtc::Description& offer);
  void ConfigureTracks();
  void OnTrack(std::shared_ptr<rtc::Track> track);
  // A binary message of the signaling channel, on the owner thread.
  void ApplyMediaSignaling(std::vector<std::byte> message);
  void CloseTracks();
  void ClearMediaTables();
  ZrtcResult AddVideoOnOwner(const char* name, bool send);
  ZrtcResult AddAudioOnOwner(const char* name, bool send);
  ZrtcResult SendAudioOnOwner(const char* name, const void* data, size_t size, unsigned timestamp);
  ZrtcResult RemoveVideoOnOwner(const char* name);
  ZrtcResult RenegotiateOnOwner();
  // The steps of ApplyMediaSignaling; sets `changing` once the exchange starts to change
  // the track records.
  void ApplyMediaSignalingChecked(const std::vector<std::byte>& message, bool& changing);
  // Sends the local description of an open in-session exchange on the signaling channel.
  void PublishInSession(const std::string& sdp);
  void ConfigureVideoReceiver(VideoState& record);
  void ConfigureVideoSender(VideoState& record);
  void ConfigureAudio(AudioState& record);
  MediaSink Sink() const;
  // The native receivers' round-trip time: the first video track's fresh measurement.
  uint32_t MediaRoundTripTime() const;

  // Queue state, guarded by queueMutex_.
  std::mutex queueMutex_;
  std::condition_variable workAvailable_;
  std::condition_variable taskSpace_;
  std::deque<QueuedTask> tasks_;
  size_t applicationTasks_ = 0;  // queued by Post, TryPost and the shutdown
  size_t peerTasks_ = 0;         // queued by HandOver
  std::deque<Event> events_;
  uint64_t eventBytes_ = 0;
  uint64_t taskPeak_ = 0;
  uint64_t eventPeak_ = 0;
  uint64_t longestEventWaitUs_ = 0;
  bool overflow_ = false;
  bool stopFlag_ = false;
  bool acceptingEvents_ = true;
  bool acceptingTasks_ = true;
  bool lastRoundTask_ = false;
  std::optional<std::shared_future<void>> shutdown_;

  std::function<void(Event)> onEvent_;
  std::mutex lifecycleMutex_;

  // Owner-thread state.
  std::shared_ptr<rtc::PeerConnection> peer_;
  std::unordered_map<std::string, std::shared_ptr<RtcChannel>> channels_;
  size_t peerOpenedChannels_ = 0;
  std::atomic<size_t> peerChannelsPending_{0};
  std::atomic<uint64_t> peerChannelsRefused_{0};
  std::atomic<size_t> signalingPending_{0};
  // Notices raised and not yet taken by the owner thread (PeerNotice bits).
  std::atomic<uint32_t> notices_{0};
  std::atomic<uint64_t> signalingDropped_{0};
  std::atomic<uint64_t> signalingFailed_{0};
  void* userData_ = nullptr;
  ZrtcAccessUnitCallback onVideoAccessUnit_ = nullptr;
  ZrtcAudioFrameCallback onAudioFrame_ = nullptr;
  uint32_t videoCodecs_ = 0;
  bool appKeyframeRecovery_ = false;
  bool relayOnly_ = false;
  bool nativeMediaNegotiated_ = false;
  bool offeredFirst_ = false;
  bool negotiated_ = false;
  bool descriptionPublished_ = false;
  bool relayCandidateSeen_ = false;
  bool renegotiationOpen_ = false;
  bool renegotiationQueued_ = false;
  uint32_t localDescriptionType_ = 0;  // 1 offer, 2 answer
  std::vector<VideoState> videos_;
  std::vector<AudioState> audios_;
  std::vector<std::shared_ptr<rtc::Track>> retiredTracks_;
  std::unordered_map<std::string, std::shared_ptr<rtc::Track>> retiredTracksByMid_;
  std::shared_ptr<ScreamController> scream_;
  // Shared by the depacketizers of every native video receiver of the session.
  std::shared_ptr<protocol::DepacketizerBudget> receiveBudget_ =
      std::make_shared<protocol::DepacketizerBudget>(kSessionUnitBufferBudgetBytes);
  std::optional<int64_t> lastRouteCheckUs_;
  int64_t lastRouteReportUs_ = 0;
  std::string lastRoute_;

  // Last member: the owner thread starts after everything above is constructed and is
  // joined before anything above is destroyed.
  NativeThread thread_;
};

}  // namespace zorvan
