/*
 * Runs data channels over one SCTP association with usrsctp in its threadless mode, on the network
 * thread. A process-wide registry maps each transport's numeric id, which usrsctp carries as the
 * connection address, to a weak pointer, so ConnOutput and Upcall reach only live transports; one
 * shared timer drives usrsctp's clock while any started socket lives. Packets enter through
 * receivePacket; service() reads messages and notifications while the receive window has room,
 * then flush() sends queued messages round robin until the send buffer fills. Channels open by an
 * OPEN/ACK exchange or by negotiation and close by stream resets.
 */
#include "rtc/impl/SctpTransport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "rtc/impl/DataChannelProtocol.h"
#include "rtc/impl/Internal.h"
#include "rtc/impl/SctpChecksum.h"

namespace rtc::impl {
namespace {

// Payload protocol identifiers (RFC 8831 section 8, RFC 8832 section 8.1).
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinaryPartial = 52;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringPartial = 54;
// The empty PPIDs carry one zero byte on the wire (see sendMessage); on receipt deliver() ignores
// it and hands over an empty message.
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

constexpr uint16_t kMaxStreams = 1024;
// DATA chunks an association may hold queued; usrsctp's default of 512 is about half a
// MiB of full-size chunks, less than the receive window, so a full window dropped
// chunks and made the peer retransmit them.
constexpr uint32_t kMaxChunksOnQueue = 10 * 1024;
// With factor 1, a received message may be at most localMaxMessageSize_ bytes; a larger one is
// collected only until it passes the limit and is dropped at its end.
constexpr size_t kReassemblyLimitFactor = 1;  // a message may not exceed the advertised size
// One read takes a message of up to this size whole; larger ones come in pieces.
constexpr size_t kReadBufferBytes = 65536;

std::mutex gRegistryMutex;
// Allocated once and never destroyed, so it stays usable while static objects are torn down.
std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>>& Registry() {
  static auto* registry = new std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>>();
  return *registry;
}
std::atomic<uintptr_t> gNextId{1};

// usrsctp runtime: initialised once, driven by one timer while associations exist.
int gLiveSockets = 0;  // network thread
Timer* gSctpTimer = nullptr;
// Moved forward by whole elapsed milliseconds rather than set to now, so a leftover fraction of a
// millisecond counts toward the next tick.
std::chrono::steady_clock::time_point gLastTick;

std::atomic<SctpTransport::OutgoingPacketHook> gOutgoingPacketHook{nullptr};

using ConnOutputFunction = int (*)(void*, void*, size_t, uint8_t, uint8_t);

// The first call initialises usrsctp and its process-wide defaults. Each call counts one more live
// socket, and the first live socket starts the 10 ms repeating tick. Each call must be balanced by
// StopSctpRuntime(), which cancels the tick at zero.
void StartSctpRuntime(ConnOutputFunction output) {
  static bool initialised = false;
  if (!initialised) {
    initialised = true;
    usrsctp_init_nothreads(0, output, nullptr);
    // Every packet reaches usrsctp through DTLS, whose record protection authenticates it,
    // so usrsctp neither checks the CRC32c of what arrives nor computes it for what leaves:
    // ConnOutput writes it, once, with the processor's CRC instruction.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kMaxStreams);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
    gSctpTimer = new Timer();
  }
  if (gLiveSockets++ == 0) {
    gLastTick = std::chrono::steady_clock::now();
    // Example: 23 ms after gLastTick, usrsctp is told 23 ms and gLastTick moves 23 ms forward; a
    // tick under 1 ms later tells usrsctp nothing. Returning true keeps the timer repeating until
    // cancelled.
    gSctpTimer->start(std::chrono::milliseconds(10), [] {
      auto now = std::chrono::steady_clock::now();
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - gLastTick).count();
      if (elapsed > 0) {
        gLastTick += std::chrono::milliseconds(elapsed);
        usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
      }
      return true;
    });
  }
}

void StopSctpRuntime() {
  if (--gLiveSockets == 0 && gSctpTimer) gSctpTimer->cancel();
}

}  // namespace

// --- usrsctp callbacks -------------------------------------------------------------

std::shared_ptr<SctpTransport> SctpTransport::Find(uintptr_t id) {
  // The weak pointer yields null once the transport is destroyed, and shutdown() removes the
  // entry, so callbacks for it then do nothing.
  std::lock_guard lock(gRegistryMutex);
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second.lock();
}

// usrsctp's output callback, with addr the id given at bind. A packet shorter than the common
// header is dropped, since its checksum field would not fit. The checksum is written before the
// test hook, so the hook sees the packet as the peer will. Every path returns 0.
int SctpTransport::ConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto transport = Find(reinterpret_cast<uintptr_t>(addr));
  if (!transport || transport->closed_) return 0;  // a late packet of a finished association
  if (length < kSctpCommonHeaderSize) return 0;
  // The buffer is usrsctp's own copy of the packet, ours to change until we return.
  auto* packet = static_cast<uint8_t*>(buffer);
  SetSctpChecksum(packet, length);
  if (auto hook = gOutgoingPacketHook.load(std::memory_order_acquire)) hook(packet, length);
  if (transport->callbacks_.sendPacket) transport->callbacks_.sendPacket(packet, length);
  return 0;
}

void SctpTransport::SetOutgoingPacketHookForTesting(OutgoingPacketHook hook) {
  gOutgoingPacketHook.store(hook, std::memory_order_release);
}

// Runs inside usrsctp calls and only asks wake() to schedule service().
void SctpTransport::Upcall(struct socket*, void* arg, int) {
  if (auto transport = Find(reinterpret_cast<uintptr_t>(arg))) transport->wake();
}

// --- life cycle ----------------------------------------------------------------------

SctpTransport::SctpTransport(Callbacks callbacks, size_t localMaxMessageSize)
    : callbacks_(std::move(callbacks)),
      localMaxMessageSize_(localMaxMessageSize),
      id_(gNextId.fetch_add(1)) {}

SctpTransport::~SctpTransport() = default;

size_t SctpTransport::channelCount() const {
  return channels_.size() + unassigned_.size();
}

// Validates init on the calling thread, then registers the channel on the network thread through
// invoke(), whose exceptions reach the caller. Example: id 4 while channels_ or halfClosed_ holds
// 4 throws "already in use"; id 1030 throws out of range before any thread switch.
std::shared_ptr<DataChannel> SctpTransport::createChannel(std::string label, DataChannelInit init) {
  if (init.reliability.maxRetransmits &&
      *init.reliability.maxRetransmits > Reliability::kMaxRetransmits)
    throw std::invalid_argument("maxRetransmits must be at most 65535");
  if (init.reliability.maxPacketLifeTime &&
      (init.reliability.maxPacketLifeTime->count() < 0 ||
       *init.reliability.maxPacketLifeTime > Reliability::kMaxPacketLifeTime))
    throw std::invalid_argument("maxPacketLifeTime must be 0 to 4294967295 ms");
  if (init.reliability.maxRetransmits && init.reliability.maxPacketLifeTime)
    throw std::invalid_argument("maxRetransmits and maxPacketLifeTime exclude each other");
  if (label.size() > 65535 || init.protocol.size() > 65535)
    throw std::invalid_argument("Data channel label or protocol too long");
  if (init.negotiated && !init.id)
    throw std::invalid_argument("A negotiated data channel needs an id");
  if (init.id && *init.id >= kMaxStreams)
    throw std::invalid_argument("Data channel id out of range");
  std::shared_ptr<DataChannel> channel(new DataChannel(weak_from_this(), std::move(label),
                                                       std::move(init.protocol), init.reliability,
                                                       init.negotiated));
  NetworkThread::Instance().invoke([&] {
    if (closed_) throw std::runtime_error("Peer connection is closed");
    // An explicit id is taken as given, even before start() and without the parity rule. Otherwise
    // a free id is picked after start(); before that, the channel waits in unassigned_ until the
    // DTLS role is known.
    if (init.id) {
      if (channels_.count(*init.id) || halfClosed_.count(*init.id))
        throw std::invalid_argument("Data channel id already in use");
      channel->stream_ = *init.id;
      channels_[*init.id] = channel;
    } else if (started_) {
      if (!assignStream(channel)) throw std::runtime_error("Too many data channels");
    } else {
      unassigned_.push_back(channel);
    }
    channel->maxMessageSize_ = remoteMaxMessageSize_;
    if (connected_) {
      openChannel(channel);
      postFlush();  // not inline: flushing may call other channels' callbacks
    }
  });
  return channel;
}

// Takes the lowest free id of our parity, skipping ids still half closed. Example: as DTLS server
// with 1 and 3 in use, the channel gets 5. Returns false once all 512 ids of that parity are
// taken.
bool SctpTransport::assignStream(const std::shared_ptr<DataChannel>& channel) {
  // RFC 8832 section 6: the DTLS client uses even stream ids, the server odd ones.
  for (uint16_t stream = dtlsClient_ ? 0 : 1; stream < kMaxStreams; stream += 2) {
    if (channels_.count(stream) || halfClosed_.count(stream)) continue;
    std::lock_guard lock(channel->mutex_);
    channel->stream_ = stream;
    channels_[stream] = channel;
    return true;
  }
  return false;
}

// Runs once: a second call, or a call after shutdown(), does nothing. The id is registered and
// given to usrsctp as an address before the socket exists, so ConnOutput and Upcall find the
// transport from the socket's first packet.
void SctpTransport::start(bool dtlsClient, uint16_t localPort, uint16_t remotePort,
                          size_t remoteMaxMessageSize, size_t maxPacketSize) {
  if (started_ || closed_) return;
  started_ = true;
  dtlsClient_ = dtlsClient;
  remoteMaxMessageSize_ = remoteMaxMessageSize ? remoteMaxMessageSize : 65536;

  StartSctpRuntime(&SctpTransport::ConnOutput);
  {
    std::lock_guard lock(gRegistryMutex);
    Registry()[id_] = weak_from_this();
  }
  usrsctp_register_address(reinterpret_cast<void*>(id_));

  SctpSettings settings = CurrentSctpSettings();
  uint32_t sendBuffer = static_cast<uint32_t>(settings.sendBufferSize.value_or(131072));
  // No receive callback: it would hand over every message at once, whatever the
  // application can take. The upcall only says that there is something to read or room
  // to send; service() does both.
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  // On failure, the transport is marked closed and its runtime count given back before onClosed
  // runs.
  if (!socket_) {
    LogWarning("SCTP: socket creation failed");
    closed_ = true;
    StopSctpRuntime();
    if (callbacks_.onClosed) callbacks_.onClosed();
    return;
  }
  usrsctp_set_non_blocking(socket_, 1);
  usrsctp_set_upcall(socket_, &SctpTransport::Upcall, reinterpret_cast<void*>(id_));
  readBuffer_.resize(kReadBufferBytes);
  struct linger linger = {1, 0};  // closing aborts the association
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
  int size = static_cast<int>(sendBuffer);
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  size = static_cast<int>(settings.recvBufferSize.value_or(1024 * 1024));
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  struct sctp_assoc_value reset = {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
  int on = 1;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
  // Notifications come through usrsctp_recvv with MSG_NOTIFICATION; handleNotification() acts on
  // association change, stream reset, sender dry and shutdown, and ignores remote error and send
  // failed.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                        SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT, SCTP_SEND_FAILED_EVENT}) {
    struct sctp_event event = {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event));
  }
  struct sctp_initmsg init = {};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  struct sctp_paddrparams params = {};
  params.spp_assoc_id = 0;
  params.spp_flags = SPP_PMTUD_DISABLE;
  // With AF_CONN usrsctp makes packets of the path MTU plus its 12-byte common header.
  params.spp_pathmtu = static_cast<uint32_t>(maxPacketSize - 12);
  // Example: maxPacketSize 1200 gives a path MTU of 1188, so packets leave at up to 1200 bytes.
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params));

  struct sockaddr_conn local = {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
    LogWarning("SCTP: bind failed: " + std::string(strerror(errno)));
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort);
  int result =
      usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote));
  // A non-blocking connect reports EINPROGRESS while the handshake runs; its completion arrives
  // later as an SCTP_COMM_UP notification.
  if (result < 0 && errno != EINPROGRESS) {
    LogWarning("SCTP: connect failed: " + std::string(strerror(errno)));
  }

  // Channels created before the DTLS role was known get their stream ids now.
  auto pending = std::move(unassigned_);
  unassigned_.clear();
  for (auto& channel : pending) {
    channel->maxMessageSize_ = remoteMaxMessageSize_;
    if (!assignStream(channel)) {
      channel->triggerError("Too many data channels");
      channel->triggerClosed();
    }
  }
  for (auto& [stream, channel] : channels_) {
    std::lock_guard lock(channel->mutex_);
    channel->maxMessageSize_ = remoteMaxMessageSize_;
  }
  // service() reads anything usrsctp already has; with connected_ still false, its flush only
  // moves newly ready channels into ready_.
  service();
}

// Does nothing once closed. Marks every channel silenced and Closed without firing channel
// callbacks or onClosed, aborts the association, gives back the runtime count, removes the
// registry entry and empties every table. resetTimer_, whose callback captures this, is cancelled
// first.
void SctpTransport::shutdown() {
  if (closed_) return;
  resetTimer_.cancel();
  for (auto& [stream, channel] : channels_) {
    std::lock_guard lock(channel->mutex_);
    channel->silenced_ = true;
    channel->state_ = DataChannel::State::Closed;
  }
  for (auto& channel : unassigned_) {
    std::lock_guard lock(channel->mutex_);
    channel->silenced_ = true;
    channel->state_ = DataChannel::State::Closed;
  }
  // closed_ is still false while usrsctp_close runs, so ConnOutput lets the ABORT through; it is
  // set right after.
  if (socket_) {
    // Aborts the association: the ABORT still goes out, so the peer's channels close now.
    usrsctp_close(socket_);
    socket_ = nullptr;
    closed_ = true;
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    StopSctpRuntime();
  }
  closed_ = true;
  {
    std::lock_guard lock(gRegistryMutex);
    Registry().erase(id_);
  }
  channels_.clear();
  unassigned_.clear();
  ready_.clear();
  std::lock_guard lock(readyMutex_);
  newlyReady_.clear();
}

// --- receiving -------------------------------------------------------------------------

void SctpTransport::receivePacket(const uint8_t* data, size_t size) {
  if (!socket_ || closed_) return;
  // inInput_ makes wake() skip posting during input, since service() runs right after
  // usrsctp_conninput anyway; without it, each upcall during input would post another service
  // task.
  inInput_ = true;
  usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0);
  inInput_ = false;
  service();
}

void SctpTransport::setReceiveWindow(size_t messages, size_t bytes) {
  // reopen runs on the thread that drops the credit, so it only posts service() to the network
  // thread, and the weak pointer lets a credit outlive the transport. A replaced window keeps its
  // own outstanding credits.
  window_ = std::make_shared<ReceiveWindow>(
      messages, bytes, localMaxMessageSize_, [weak = weak_from_this()] {
        NetworkThread::Instance().post([weak] {
          if (auto self = weak.lock()) self->service();
        });
      });
}

void SctpTransport::wake() {
  if (inInput_ || servicePosted_ || closed_) return;  // receivePacket runs it next
  // At most one service task is pending. The flag is cleared in the task before service() runs, so
  // an upcall during that service posts a fresh one.
  servicePosted_ = true;
  NetworkThread::Instance().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->servicePosted_ = false;
    self->service();
  });
}

void SctpTransport::service() {
  readSocket();
  flush();
}

void SctpTransport::readSocket() {
  // Loops until usrsctp has nothing more, the socket closes, or the window is full at a message
  // boundary. Each read copies at most kReadBufferBytes; a longer message arrives as several reads
  // without MSG_EOR, and midMessage_ keeps the window from stopping between them.
  while (socket_ && !closed_) {
    // A message is let in whole; the window is asked before its first piece.
    if (!midMessage_ && window_ && !window_->HasRoom()) return;
    struct sctp_rcvinfo info = {};
    socklen_t infoLength = sizeof(info);
    unsigned int infoType = 0;
    int flags = 0;
    ssize_t length = usrsctp_recvv(socket_, readBuffer_.data(), readBuffer_.size(), nullptr,
                                   nullptr, &info, &infoLength, &infoType, &flags);
    if (length <= 0) return;  // nothing more for now (EWOULDBLOCK), or the end of the stream
    Event event;
    event.notification = (flags & MSG_NOTIFICATION) != 0;
    event.stream = info.rcv_sid;
    event.ppid = ntohl(info.rcv_ppid);
    event.endOfRecord = (flags & MSG_EOR) != 0;
    event.data.assign(readBuffer_.begin(), readBuffer_.begin() + length);
    if (event.notification) {
      handleNotification(reinterpret_cast<const uint8_t*>(event.data.data()), event.data.size());
    } else {
      midMessage_ = !event.endOfRecord;
      handleData(event);
    }
  }
}

void SctpTransport::handleNotification(const uint8_t* data, size_t size) {
  // Every notification starts with type (16 bits), flags (16 bits), length (32 bits).
  if (size < 8) return;
  uint16_t type;
  uint32_t length;
  memcpy(&type, data, sizeof(type));
  memcpy(&length, data + 4, sizeof(length));
  if (length > size) return;
  switch (type) {
    case SCTP_ASSOC_CHANGE: {
      if (size < sizeof(struct sctp_assoc_change)) return;
      struct sctp_assoc_change change;
      memcpy(&change, data, sizeof(change));
      if (change.sac_state == SCTP_COMM_UP) {
        onAssociationUp();
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                 change.sac_state == SCTP_CANT_STR_ASSOC) {
        onAssociationDown();
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT:
      handleStreamReset(data, size);
      break;
    case SCTP_SENDER_DRY_EVENT:
      flush();
      break;
    case SCTP_SHUTDOWN_EVENT:
      onAssociationDown();
      break;
    default:
      break;
  }
}

// A denied or failed reset puts its streams back into pendingResets_. Otherwise, incoming resets
// close the peer's side and outgoing ones confirm ours. halfClosed_ holds streams whose outgoing
// reset completed, so the peer's later reset is recognised and assignStream() does not reuse the
// id meanwhile.
void SctpTransport::handleStreamReset(const uint8_t* data, size_t size) {
  if (size < sizeof(struct sctp_stream_reset_event)) return;
  struct sctp_stream_reset_event event;
  memcpy(&event, data, sizeof(event));
  size_t length = std::min<size_t>(event.strreset_length, size);
  if (length < sizeof(event)) return;
  // The stream ids follow the fixed part, two bytes each; for example, 6 bytes after it give three
  // ids.
  size_t count = (length - sizeof(event)) / sizeof(uint16_t);
  std::vector<uint16_t> streams(count);
  if (count) memcpy(streams.data(), data + sizeof(event), count * sizeof(uint16_t));
  bool failed = event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
  if (failed) {
    for (uint16_t stream : streams) pendingResets_.insert(stream);
    retryResets();
    return;
  }
  if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
    // The peer closed its side of these streams.
    for (uint16_t stream : streams) {
      if (halfClosed_.erase(stream)) continue;  // the answer to our own reset: done
      auto it = channels_.find(stream);
      if (it == channels_.end()) continue;
      auto channel = it->second;
      bool answered;
      {
        std::lock_guard lock(channel->mutex_);
        // resetRequested_ true means we asked first, so the peer's reset answers ours; queued data
        // is dropped either way.
        answered = channel->resetRequested_;
        channel->state_ = DataChannel::State::Closing;
        channel->queue_.clear();
        channel->buffered_ = 0;
      }
      if (!answered) resetStream(channel);  // close our side once, never bounced back
      halfClosed_.erase(stream);
      finishChannel(stream);
    }
  }
  if (event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
    // Our reset went through: the channel is closed for us; the peer's reset may follow.
    for (uint16_t stream : streams) {
      auto it = channels_.find(stream);
      if (it == channels_.end()) continue;
      halfClosed_.insert(stream);
      finishChannel(stream);
    }
  }
  retryResets();
}

// Control messages are parsed only from a record's final piece. bytesReceived_ counts every
// non-empty payload, even for unknown streams; data on a stream with no channel is counted in
// dropped_.
void SctpTransport::handleData(Event& event) {
  if (event.ppid == kPpidControl) {
    if (event.endOfRecord)
      handleControl(event.stream, reinterpret_cast<const uint8_t*>(event.data.data()),
                    event.data.size());
    return;
  }
  if (event.ppid != kPpidStringEmpty && event.ppid != kPpidBinaryEmpty)
    bytesReceived_.fetch_add(event.data.size(), std::memory_order_relaxed);
  auto it = channels_.find(event.stream);
  if (it == channels_.end()) {
    ++dropped_;
    return;
  }
  auto channel = it->second;
  size_t limit = localMaxMessageSize_ * kReassemblyLimitFactor;
  // Partial PPIDs mark application fragments: such a piece is collected even when its record ends,
  // and delivery waits for a piece with a non-partial PPID. Example: pieces with PPIDs 52, 52 and
  // 53, each ending its record, deliver one binary message of all three, typed by the last PPID.
  bool partialPpid = event.ppid == kPpidBinaryPartial || event.ppid == kPpidStringPartial;
  bool whole = event.endOfRecord && !partialPpid;
  if (whole && channel->partial_.empty() && !channel->partialOverflow_ &&
      event.data.size() <= limit) {
    // The usual case: the whole message in one piece, handed on without another copy.
    deliver(channel, event.ppid, std::move(event.data));
    return;
  }
  // Past the limit, the collected bytes are freed and later pieces ignored until the message ends,
  // so partial_ never holds more than the limit. Example: with limit 262144 and 65536-byte pieces,
  // the fifth piece would make 327680, so the message is dropped at its end and counted on the
  // channel.
  if (!channel->partialOverflow_) {
    if (channel->partial_.size() + event.data.size() > limit) {
      channel->partialOverflow_ = true;
      channel->partial_.clear();
      channel->partial_.shrink_to_fit();
    } else {
      channel->partial_.insert(channel->partial_.end(), event.data.begin(), event.data.end());
    }
  }
  if (!whole) return;
  if (channel->partialOverflow_) {
    channel->partialOverflow_ = false;
    ++channel->dropped_;
    static zorvan::log::RateLimit rate;
    LogLimited(rate, LogLevel::Warning,
               "SCTP: dropped a received message larger than " + std::to_string(limit) + " bytes");
    return;
  }
  binary message = std::move(channel->partial_);
  channel->partial_ = {};
  deliver(channel, event.ppid, std::move(message));
}

void SctpTransport::deliver(const std::shared_ptr<DataChannel>& channel, uint32_t ppid,
                            binary&& data) {
  {
    // Any message on a channel we opened also tells us the peer took our open message.
    std::unique_lock lock(channel->mutex_);
    if (channel->state_ == DataChannel::State::Connecting) {
      channel->state_ = DataChannel::State::Open;
      lock.unlock();
      // The mutex is released before triggerOpen, so the callback may call into the channel.
      channel->triggerOpen();
    }
  }
  const bool empty = ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty;
  // A credit is taken for each delivered message, 0 bytes for empty ones, and passed with it to
  // the channel; with no window set, the credit is null.
  ReceiveCredit credit = window_ ? window_->Take(empty ? 0 : data.size()) : nullptr;
  switch (ppid) {
    case kPpidString:
    case kPpidStringPartial:
      channel->triggerMessage(std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                              std::move(credit));
      break;
    case kPpidStringEmpty:
      channel->triggerMessage(std::string(), std::move(credit));
      break;
    case kPpidBinary:
    case kPpidBinaryPartial:
      channel->triggerMessage(std::move(data), std::move(credit));
      break;
    case kPpidBinaryEmpty:
      channel->triggerMessage(binary(), std::move(credit));
      break;
    // Unknown PPIDs are counted and dropped; the credit taken above is returned as it leaves
    // scope.
    default:
      ++dropped_;
      break;
  }
}

// An ACK opens only a channel still Connecting. An OPEN is refused when it fails to parse, uses
// our parity, names a stream in use or is out of range. Otherwise the channel is created Open, an
// ACK goes first in its queue, and it is made ready before the application hears of it. Example:
// as DTLS client (even ids), an OPEN on stream 3 is accepted and one on stream 4 refused.
void SctpTransport::handleControl(uint16_t stream, const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (data[0] == kDcepAck) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    auto channel = it->second;
    std::unique_lock lock(channel->mutex_);
    if (channel->state_ != DataChannel::State::Connecting) return;
    channel->state_ = DataChannel::State::Open;
    lock.unlock();
    channel->triggerOpen();
    return;
  }
  if (data[0] != kDcepOpen) {
    ++dropped_;
    return;
  }
  auto open = ParseOpenMessage(data, size);
  bool parityOk = (stream % 2 == 0) != dtlsClient_;  // the peer's ids have the other parity
  if (!open || !parityOk || channels_.count(stream) || stream >= kMaxStreams) {
    ++dropped_;
    static zorvan::log::RateLimit rate;
    LogLimited(rate, LogLevel::Warning,
               "SCTP: refused a data channel open message on stream " + std::to_string(stream));
    return;
  }
  Reliability reliability = open->reliability;
  std::string label = std::move(open->label);
  std::string protocol = std::move(open->protocol);
  std::shared_ptr<DataChannel> channel(
      new DataChannel(weak_from_this(), std::move(label), std::move(protocol), reliability, false));
  channel->remoteOrigin_ = true;
  channel->stream_ = stream;
  channel->maxMessageSize_ = remoteMaxMessageSize_;
  channel->state_ = DataChannel::State::Open;
  channels_[stream] = channel;
  {
    std::lock_guard lock(channel->mutex_);
    channel->queue_.push_front(DataChannel::Outgoing{binary{byte{kDcepAck}}, kPpidControl});
  }
  // Placed on ready_ directly since this runs on the network thread; the flush that service() runs
  // after reading sends the ACK.
  ready_.push_back(channel);
  channel->queuedForFlush_ = true;
  if (callbacks_.onDataChannel) callbacks_.onDataChannel(channel);
  channel->triggerOpen();
}

// --- sending ---------------------------------------------------------------------------

void SctpTransport::channelReady(std::shared_ptr<DataChannel> channel) {
  {
    // Called from any thread: channels go to newlyReady_ under readyMutex_, and flush() moves them
    // into ready_ on the network thread.
    std::lock_guard lock(readyMutex_);
    newlyReady_.push_back(std::move(channel));
  }
  postFlush();
}

void SctpTransport::postFlush() {
  {
    std::lock_guard lock(readyMutex_);
    // Until the posted flush starts, further calls post nothing.
    if (flushPosted_) return;
    flushPosted_ = true;
  }
  NetworkThread::Instance().post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

// Sends one whole message marked EOR. Returns 1 when usrsctp took it, 0 when it has no room now,
// and -1 on any other error after a rate-limited log. Partial reliability applies to user data
// only; control messages go fully reliable. maxRetransmits wins when both limits are set.
int SctpTransport::sendMessage(uint16_t stream, const Reliability& reliability, bool ordered,
                               uint32_t ppid, const binary& data) {
  struct sctp_sendv_spa spa = {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (ordered ? 0 : SCTP_UNORDERED);
  if (ppid != kPpidControl) {
    if (reliability.maxRetransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *reliability.maxRetransmits;
    } else if (reliability.maxPacketLifeTime) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = static_cast<uint32_t>(reliability.maxPacketLifeTime->count());
    }
  }
  static const uint8_t kZero = 0;
  // An empty message goes out as one zero byte under an empty PPID; bytesSent_ still adds 0 for
  // it.
  const void* bytes = data.empty() ? static_cast<const void*>(&kZero) : data.data();
  size_t size = data.empty() ? 1 : data.size();
  ssize_t result =
      usrsctp_sendv(socket_, bytes, size, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  if (result >= 0) {
    if (ppid != kPpidControl) bytesSent_.fetch_add(data.size(), std::memory_order_relaxed);
    return 1;
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return 0;
  const int error = errno;
  static zorvan::log::RateLimit rate;
  LogLimited(rate, LogLevel::Warning,
             "SCTP: send failed on stream " + std::to_string(stream) + ": " + strerror(error));
  return -1;
}

// Round robin: each pass takes the front channel of ready_, sends one message, and puts the
// channel at the back if more remain. A 0 from sendMessage puts it back at the front and stops the
// loop; a -1 still pops the message, so it is not retried. Channels stay in ready_ until the
// association is up.
void SctpTransport::flush() {
  {
    std::lock_guard lock(readyMutex_);
    flushPosted_ = false;
    for (auto& channel : newlyReady_) ready_.push_back(std::move(channel));
    newlyReady_.clear();
  }
  if (!connected_ || closed_ || !socket_) return;
  while (!ready_.empty()) {
    auto channel = ready_.front();
    ready_.pop_front();
    const DataChannel::Outgoing* message = nullptr;
    uint16_t stream = 0;
    bool ordered = true;
    {
      std::lock_guard lock(channel->mutex_);
      // A channel with nothing to send, no stream, or silenced leaves the rotation. The exception
      // is a Closing channel whose queue has drained and whose reset is not yet requested; it goes
      // on to resetStream.
      if (channel->queue_.empty() || !channel->stream_ || channel->silenced_) {
        channel->queuedForFlush_ = false;
        if (channel->state_ == DataChannel::State::Closing && !channel->resetRequested_ &&
            channel->queue_.empty() && channel->stream_) {
          // fall through to the reset below
        } else {
          continue;
        }
      } else {
        message = &channel->queue_.front();  // stays valid: only this thread pops
        stream = *channel->stream_;
        // Control messages, and every message while Connecting, go ordered even on an unordered
        // channel, so data sent while Connecting does not overtake the OPEN.
        ordered = !channel->reliability_.unordered || message->ppid == kPpidControl ||
                  (channel->state_ == DataChannel::State::Connecting);
      }
    }
    if (!message) {
      resetStream(channel);
      continue;
    }
    int result = sendMessage(stream, channel->reliability_, ordered, message->ppid, message->data);
    if (result == 0) {
      ready_.push_front(channel);
      break;  // the shared send buffer is full; the upcall or the dry event resumes
    }
    bool low = false;
    std::function<void()> lowCallback;
    bool closeNow = false;
    {
      std::lock_guard lock(channel->mutex_);
      size_t size = message->ppid == kPpidControl ? 0 : message->data.size();
      size_t before = channel->buffered_;
      // Control messages count 0, and buffered_ never goes below zero. Example: with buffered
      // 70000 and threshold 65536, an 8000-byte send leaves 62000, crossing the threshold, so the
      // low callback runs once.
      channel->buffered_ -= std::min(size, channel->buffered_);
      channel->queue_.pop_front();
      low = size > 0 && before > channel->lowThreshold_ &&
            channel->buffered_ <= channel->lowThreshold_ && !channel->silenced_;
      if (low) lowCallback = channel->lowCallback_;
      if (!channel->queue_.empty()) {
        ready_.push_back(channel);
      } else {
        channel->queuedForFlush_ = false;
        closeNow = channel->state_ == DataChannel::State::Closing && !channel->resetRequested_;
      }
    }
    // Both run after the mutex is released, so they may queue more on this channel.
    if (lowCallback) lowCallback();
    if (closeNow) resetStream(channel);
  }
}

// --- opening and closing ----------------------------------------------------------------

void SctpTransport::onAssociationUp() {
  // Runs once per connection. Channels are copied first because openChannel() fires onOpen for
  // negotiated channels, and a callback that creates a channel would change channels_ during the
  // walk. The final flush sends the queued OPEN messages.
  if (connected_) return;
  connected_ = true;
  std::vector<std::shared_ptr<DataChannel>> toOpen;
  for (auto& [stream, channel] : channels_) toOpen.push_back(channel);
  for (auto& channel : toOpen) openChannel(channel);
  if (callbacks_.onConnected) callbacks_.onConnected();
  flush();
}

// Remote channels are already open, and negotiated ones open without a message. Others get an OPEN
// at the front of their queue, ahead of data queued while connecting, and join ready_ unless
// already there.
void SctpTransport::openChannel(const std::shared_ptr<DataChannel>& channel) {
  if (channel->remoteOrigin_) return;
  if (channel->negotiated_) {
    {
      std::lock_guard lock(channel->mutex_);
      if (channel->state_ != DataChannel::State::Connecting) return;
      channel->state_ = DataChannel::State::Open;
    }
    channel->triggerOpen();
    return;
  }
  binary open = MakeOpenMessage(channel->reliability_, channel->label_, channel->protocol_);
  {
    std::lock_guard lock(channel->mutex_);
    channel->queue_.push_front(DataChannel::Outgoing{std::move(open), kPpidControl});
    if (channel->queuedForFlush_) return;
    channel->queuedForFlush_ = true;
  }
  ready_.push_back(channel);
}

void SctpTransport::channelClose(std::shared_ptr<DataChannel> channel) {
  // The close runs later on the network thread and is skipped if the transport is gone or closed.
  NetworkThread::Instance().post([weak = weak_from_this(), channel] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->closeChannel(channel);
  });
}

void SctpTransport::closeChannel(const std::shared_ptr<DataChannel>& channel) {
  bool reset = false;
  {
    std::lock_guard lock(channel->mutex_);
    if (!channel->stream_ || !connected_) {
      reset = false;
    } else {
      reset = channel->queue_.empty() && !channel->resetRequested_;
    }
  }
  if (!channel->stream_ || !connected_) {
    // Never reached the peer: closed at once.
    if (channel->stream_) channels_.erase(*channel->stream_);
    std::erase(unassigned_, channel);
    channel->triggerClosed();
    return;
  }
  if (reset) resetStream(channel);  // otherwise flush resets it once the queue drains
}

// resetRequested_ lets each channel ask only once; the stream joins pendingResets_, and every
// pending stream goes out in one request.
void SctpTransport::resetStream(const std::shared_ptr<DataChannel>& channel) {
  uint16_t stream;
  {
    std::lock_guard lock(channel->mutex_);
    if (channel->resetRequested_ || !channel->stream_) return;
    channel->resetRequested_ = true;
    stream = *channel->stream_;
  }
  pendingResets_.insert(stream);
  retryResets();
}

// Builds one sctp_reset_streams request with every pending id after its fixed part; for example,
// {2, 6} gives two ids. On success the set is cleared. On failure the ids stay and a one-shot 50
// ms timer tries again, with at most one timer armed.
void SctpTransport::retryResets() {
  if (pendingResets_.empty() || !socket_ || closed_) return;
  std::vector<uint16_t> streams(pendingResets_.begin(), pendingResets_.end());
  std::vector<uint8_t> buffer(sizeof(struct sctp_reset_streams) +
                              streams.size() * sizeof(uint16_t));
  auto* request = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = static_cast<uint16_t>(streams.size());
  memcpy(buffer.data() + sizeof(struct sctp_reset_streams), streams.data(),
         streams.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                         static_cast<socklen_t>(buffer.size())) == 0) {
    pendingResets_.clear();
    return;
  }
  // A reset is already in flight (or data is outstanding): try again shortly.
  if (!resetTimer_.armed()) {
    resetTimer_.start(std::chrono::milliseconds(50), [this] {
      retryResets();
      return false;
    });
  }
}

// The channel leaves channels_ before triggerClosed, so its callback already finds it gone from
// channels_.
void SctpTransport::finishChannel(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto channel = it->second;
  channels_.erase(it);
  channel->triggerClosed();
}

// Moves channels_ out before notifying, so callbacks cannot change the map being walked, then
// closes each channel and runs onClosed. closed_ stays false, so a later shutdown() still closes
// the socket and gives back its runtime count.
void SctpTransport::onAssociationDown() {
  if (closed_) return;
  connected_ = false;
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [stream, channel] : channels) channel->triggerClosed();
  if (callbacks_.onClosed) callbacks_.onClosed();
}

}  // namespace rtc::impl
