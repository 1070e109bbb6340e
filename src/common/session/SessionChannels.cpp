// Data channels of a session: the channel wrapper, the channel table and message routing.
#include <chrono>
#include <cstring>

#include "common/Log.h"
#include "common/session/SessionMediaSignaling.h"
#include "common/session/ZorvanRtcSession.h"
#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"

namespace zorvan {
namespace {

// Upper bound accepted for maxRetransmits. -1 is the only negative value allowed, and it leaves
// the limit unset.
constexpr int kMaxRetransmitsLimit = 65535;

uint64_t ElapsedUs(std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point end) {
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  // A zero or negative span reads as 0, so the longest-send statistic never wraps to a huge
  // unsigned value.
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

// A label longer than the limit measures kSessionLabelMaxBytes + 1, which every caller then treats
// as too long. A null label measures 0.
size_t LabelLength(const char* label) {
  // Reads at most one byte past the limit, so an unterminated giant label is not walked.
  return label ? strnlen(label, kSessionLabelMaxBytes + 1) : 0;
}

}  // namespace

void RtcChannel::Discard(const std::shared_ptr<rtc::DataChannel>& channel) noexcept {
  // Callbacks go first, so nothing the channel reports while or after closing reaches the session
  // and the closures holding the wrapper are released. Any exception is swallowed to keep this
  // noexcept.
  try {
    channel->resetCallbacks();
    channel->close();
  } catch (...) {
  }
}

// --- RtcChannel -----------------------------------------------------------------------------

RtcChannel::RtcChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {
  stats_.structSize = kZrtcDataChannelStatsSize;
}

void RtcChannel::SampleLocked(uint64_t buffered) {
  stats_.bufferedAmount = buffered;
  stats_.bufferedAmountPeak = std::max(stats_.bufferedAmountPeak, buffered);
}

ZrtcResult RtcChannel::Send(const void* data, size_t size, bool binary, size_t bufferLimit,
                            std::vector<std::byte>* take) {
  // sendMutex_ serializes whole sends, so the buffered-amount check and the send that follows
  // cannot interleave with another send or with Close. stateMutex_ guards only the channel
  // pointer, closed_ and the statistics, and it is never held while calling into the channel.
  std::lock_guard sendLock(sendMutex_);
  // bufferLimit must hold the message itself: size 1000 with bufferLimit 500 is refused here,
  // before the channel is looked at.
  if (!data || size == 0 || size > kSessionMessageMaxBytes || bufferLimit < size ||
      bufferLimit > kSessionBufferLimit) {
    return ZrtcResult::InvalidArgument;
  }
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard stateLock(stateMutex_);
    if (closed_ || !channel_) return ZrtcResult::InvalidState;
    channel = channel_;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    if (!channel->isOpen()) return ZrtcResult::InvalidState;
    uint64_t buffered = channel->bufferedAmount();
    {
      std::lock_guard stateLock(stateMutex_);
      SampleLocked(buffered);
      // Example: 900 bytes buffered, a 200-byte message and a limit of 1000 give 1100 > 1000, so
      // the send is refused and counted in sendsRefused.
      if (buffered + size > bufferLimit) {
        ++stats_.sendsRefused;
        return ZrtcResult::LimitReached;
      }
    }
    const auto* bytes = static_cast<const std::byte*>(data);
    if (take) {
      // With take, the caller's vector is moved into the message and then cleared, leaving it
      // empty but usable. data, size and binary only served the checks above.
      channel->send(rtc::message_variant(std::move(*take)));
      take->clear();
    } else if (binary) {
      channel->send(bytes, size);
    } else {
      channel->send(rtc::message_variant(std::string(static_cast<const char*>(data), size)));
    }
    auto end = std::chrono::steady_clock::now();
    uint64_t after = channel->bufferedAmount();
    std::lock_guard stateLock(stateMutex_);
    ++stats_.messagesSent;
    SampleLocked(after);
    stats_.longestSendUs = std::max(stats_.longestSendUs, ElapsedUs(start, end));
    return ZrtcResult::Ok;
  } catch (...) {
    return ZrtcResult::Failed;
  }
}

void RtcChannel::Close() {
  // Taking sendMutex_ first makes Close wait for a send in progress. closed_ then refuses later
  // sends and replacements, while channel_ stays set so Stats can still read its buffered amount.
  std::lock_guard sendLock(sendMutex_);
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard stateLock(stateMutex_);
    closed_ = true;
    channel = channel_;
  }
  if (channel) Discard(channel);
}

ZrtcDataChannelStats RtcChannel::Stats() {
  std::shared_ptr<rtc::DataChannel> channel = Channel();
  std::optional<uint64_t> buffered;
  if (channel) {
    try {
      // Read outside stateMutex_. When the channel throws, the last sampled value in stats_ is
      // reported instead.
      buffered = channel->bufferedAmount();
    } catch (...) {
    }
  }
  std::lock_guard stateLock(stateMutex_);
  ZrtcDataChannelStats stats = stats_;
  if (buffered) stats.bufferedAmount = *buffered;
  return stats;
}

std::shared_ptr<rtc::DataChannel> RtcChannel::Replace(std::shared_ptr<rtc::DataChannel> channel,
                                                      bool* replaced) {
  std::lock_guard stateLock(stateMutex_);
  *replaced = false;
  // A closed wrapper takes no new channel, and the caller discards the one it offered. Otherwise
  // the old channel is handed back for the caller to close.
  if (closed_) return nullptr;
  *replaced = true;
  std::shared_ptr<rtc::DataChannel> old = std::move(channel_);
  channel_ = std::move(channel);
  return old;
}

void RtcChannel::NoteBufferedAmountLow(const rtc::DataChannel& channel) {
  uint64_t buffered = channel.bufferedAmount();
  std::lock_guard stateLock(stateMutex_);
  ++stats_.bufferedAmountLowCount;
  stats_.bufferedAmount = buffered;
}

std::shared_ptr<rtc::DataChannel> RtcChannel::Channel() {
  std::lock_guard stateLock(stateMutex_);
  return channel_;
}

// --- session operations ---------------------------------------------------------------------

ZrtcResult Session::AddChannel(const char* label, bool ordered, int maxRetransmits) {
  return Invoke([this, label, ordered, maxRetransmits] {
    return AddChannelOnOwner(label, ordered, maxRetransmits);
  });
}

ZrtcResult Session::AddChannelOnOwner(const char* label, bool ordered, int maxRetransmits) {
  size_t length = LabelLength(label);
  // Example: maxRetransmits -1 leaves the limit unset, 3 sets a limit of three, and -2 or 65536 is
  // refused.
  if (!peer_ || length == 0 || length > kSessionLabelMaxBytes || maxRetransmits < -1 ||
      maxRetransmits > kMaxRetransmitsLimit) {
    return ZrtcResult::InvalidArgument;
  }
  std::string name(label, length);
  // Labels are unique per session: a second channel with a known label is refused here rather than
  // replacing the first.
  if (channels_.contains(name)) return ZrtcResult::InvalidState;
  try {
    rtc::DataChannelInit init;
    init.reliability.unordered = !ordered;
    if (maxRetransmits >= 0) {
      init.reliability.maxRetransmits = static_cast<unsigned int>(maxRetransmits);
    }
    ConfigureChannel(peer_->createDataChannel(std::move(name), std::move(init)), false);
    return ZrtcResult::Ok;
  } catch (const std::exception& error) {
    EmitError(error.what(), "webrtc-channel-create-failed");
  } catch (...) {
    EmitError("data channel creation failed", "webrtc-channel-create-failed");
  }
  return ZrtcResult::Failed;
}

// Used both for channels created locally and for channels the peer opened. The label decides
// whether an existing wrapper is reused or a new one is made.
void Session::ConfigureChannel(std::shared_ptr<rtc::DataChannel> channel, bool peerOpened) {
  if (!channel) return;
  std::string label = channel->label();
  std::shared_ptr<RtcChannel> wrapper;
  if (auto found = channels_.find(label); found != channels_.end()) {
    wrapper = found->second;
    bool replaced = false;
    std::shared_ptr<rtc::DataChannel> old = wrapper->Replace(channel, &replaced);
    // The wrapper was closed, so the newly arrived channel is dropped rather than left without an
    // owner.
    if (!replaced) {
      RtcChannel::Discard(channel);
      return;
    }
    // One label, one channel: the replaced channel is closed and says nothing more.
    if (old && old != channel) RtcChannel::Discard(old);
  } else {
    // Only new labels opened by the peer count against kMaxPeerOpenedChannels. A locally created
    // channel is never counted, and a peer channel with a known label replaces that label's
    // channel instead.
    if (peerOpened && peerOpenedChannels_ >= kMaxPeerOpenedChannels) {
      NoteRefusedPeerChannel();
      RtcChannel::Discard(channel);
      return;
    }
    wrapper = std::make_shared<RtcChannel>(channel);
    channels_.emplace(label, wrapper);
    if (peerOpened) ++peerOpenedChannels_;
  }

  channel->setBufferedAmountLowThreshold(kSessionBufferedAmountLowThreshold);
  // The wrapper drops these callbacks when it closes or replaces the channel, which ends
  // the reference cycle through the wrapper.
  channel->onOpen([this, label, wrapper] { Emit(EventKind::ChannelOpen, label); });
  channel->onClosed([this, label, wrapper] { Emit(EventKind::ChannelClosed, label); });
  channel->onError(
      [this, label](std::string error) { Emit(EventKind::ChannelClosed, label, error, true); });
  // The low-buffer callback holds the channel weakly, since a strong reference stored in the
  // channel's own callback would keep the channel alive.
  std::weak_ptr<rtc::DataChannel> weakChannel = channel;
  channel->onBufferedAmountLow([this, label, wrapper, weakChannel] {
    if (auto current = weakChannel.lock()) wrapper->NoteBufferedAmountLow(*current);
    Emit(EventKind::ChannelBufferedAmountLow, label);
  });
  // Binary and text payloads are forwarded separately, each with the receive credit that came with
  // it.
  channel->onMessageWithCredit([this, label](rtc::message_variant message,
                                              rtc::ReceiveCredit credit) {
    if (auto* bytes = std::get_if<rtc::binary>(&message)) {
      EventMessage(label, std::move(*bytes), std::move(credit));
    } else {
      EventMessage(label, std::move(std::get<std::string>(message)), std::move(credit));
    }
  });
}

void Session::NoteRefusedPeerChannel() noexcept {
  // One line per session: a flood must not flood the log.
  if (++peerChannelsRefused_ == 1) {
    log::Warning(log::kNet, "Data channels opened by the peer refused beyond limit=" +
                                std::to_string(kMaxPeerOpenedChannels));
  }
}

void Session::EventMessage(const std::string& label, Message message,
                           std::shared_ptr<const void> credit) {
  // Messages on any label other than the signaling channel become ChannelMessage events carrying
  // the label as text. Text payloads are copied into bytes and marked non-binary, and the credit
  // travels with the event.
  if (label != kSignalingChannelLabel) {
    Event event;
    event.kind = EventKind::ChannelMessage;
    event.text = label;
    event.credit = std::move(credit);
    if (auto* bytes = std::get_if<std::vector<std::byte>>(&message)) {
      event.data = std::move(*bytes);
      event.binary = true;
    } else {
      const std::string& text = std::get<std::string>(message);
      const auto* begin = reinterpret_cast<const std::byte*>(text.data());
      event.data.assign(begin, begin + text.size());
      event.binary = false;
    }
    Emit(std::move(event));
    return;
  }
  // The signaling channel carries binary messages only. A text message is reported as invalid
  // signaling and dropped.
  auto* bytes = std::get_if<std::vector<std::byte>>(&message);
  if (!bytes) {
    EmitError(kTextSignalingMessage, kInvalidSignalingCode);
    return;
  }
  // The network thread is shared by every session: it hands the message over without
  // waiting, and a flood beyond the messages already waiting is dropped.
  if (signalingPending_.fetch_add(1) >= kMaxPendingSignalingMessages) {
    // fetch_add returns the previous count. With a limit of 8 and 8 messages waiting, the ninth
    // sees 8, undoes its increment and is dropped.
    signalingPending_.fetch_sub(1);
    // One line per session: a flood must not flood the log.
    if (++signalingDropped_ == 1) {
      log::Warning(log::kNet, "In-session signaling messages dropped beyond pending=" +
                                  std::to_string(kMaxPendingSignalingMessages));
    }
    return;
  }
  // Refused while stopping: the message is dropped without a report.
  bool posted = HandOver([this, data = std::move(*bytes)]() mutable {
    // The count drops when the task starts, so it measures messages still waiting rather than
    // those being applied.
    signalingPending_.fetch_sub(1);
    ApplyMediaSignaling(std::move(data));
  });
  // A refused hand-over gives its slot back at once, since the task that would decrement the count
  // never runs.
  if (!posted) signalingPending_.fetch_sub(1);
}

ZrtcResult Session::Send(const char* label, const void* data, size_t size, bool binary) {
  return Invoke([this, label, data, size, binary] {
    return SendOnOwner(label, data, size, binary, kSessionBufferLimit, nullptr);
  });
}

ZrtcResult Session::Send(const char* label, std::vector<std::byte>& data, size_t bufferLimit) {
  return Invoke([this, label, &data, bufferLimit] {
    // The vector is passed both as the payload and as take, so a send that reaches the channel
    // moves its contents out and leaves it empty.
    return SendOnOwner(label, data.data(), data.size(), true, bufferLimit, &data);
  });
}

ZrtcResult Session::SendOnOwner(const char* label, const void* data, size_t size, bool binary,
                                size_t bufferLimit, std::vector<std::byte>* take) {
  if (!label) return ZrtcResult::InvalidArgument;
  size_t length = LabelLength(label);
  if (length > kSessionLabelMaxBytes) return ZrtcResult::InvalidState;
  auto found = channels_.find(std::string(label, length));
  if (found == channels_.end()) return ZrtcResult::InvalidState;
  return found->second->Send(data, size, binary, bufferLimit, take);
}

ZrtcDataChannelStats Session::ChannelStats(const char* label) {
  return Invoke([this, label] { return ChannelStatsOnOwner(label); });
}

ZrtcDataChannelStats Session::ChannelStatsOnOwner(const char* label) {
  size_t length = LabelLength(label);
  if (length > 0 && length <= kSessionLabelMaxBytes) {
    if (auto found = channels_.find(std::string(label, length)); found != channels_.end()) {
      return found->second->Stats();
    }
  }
  // An unknown, null or over-long label yields zeroed statistics carrying only structSize.
  ZrtcDataChannelStats stats{};
  stats.structSize = kZrtcDataChannelStatsSize;
  return stats;
}

}  // namespace zorvan
