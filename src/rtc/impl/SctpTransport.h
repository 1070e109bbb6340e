#pragma once
// SCTP over DTLS (RFC 8261) with usrsctp, and the data channels that run on it
// (RFC 8831, RFC 8832). Every usrsctp call happens on the network thread; usrsctp
// runs without its own threads and is driven by a 10 ms timer. Packets leave with their
// CRC32c computed here and arrive unchecked by usrsctp: DTLS authenticates them.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "rtc/DataChannel.h"
#include "rtc/impl/NetworkThread.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc::impl {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Callbacks {
    // Hands one SCTP packet to DTLS.
    std::function<bool(const uint8_t* data, size_t size)> sendPacket;
    std::function<void()> onConnected;
    // The association ended (aborted, lost or shut down by the peer).
    std::function<void()> onClosed;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  };

  SctpTransport(Callbacks callbacks, size_t localMaxMessageSize);
  ~SctpTransport();

  // Any thread. Throws std::invalid_argument for a pre-negotiated channel without a free
  // id, std::runtime_error when the transport is closed.
  std::shared_ptr<DataChannel> createChannel(std::string label, DataChannelInit init);

  // Network thread.
  // `maxPacketSize` is the largest SCTP packet that DTLS may carry.
  void start(bool dtlsClient, uint16_t localPort, uint16_t remotePort, size_t remoteMaxMessageSize,
             size_t maxPacketSize);
  void receivePacket(const uint8_t* data, size_t size);
  // Ends the association at once and silences every channel. Idempotent.
  void shutdown();
  bool connected() const { return connected_; }
  size_t channelCount() const;

  // Any thread: used by DataChannel.
  void channelReady(std::shared_ptr<DataChannel> channel);
  void channelClose(std::shared_ptr<DataChannel> channel);

  // Tests only (never set in the product): sees every SCTP packet as it leaves, its checksum
  // written, and may change it. Called on the network thread; nullptr removes it.
  using OutgoingPacketHook = void (*)(uint8_t* packet, size_t size);
  static void SetOutgoingPacketHookForTesting(OutgoingPacketHook hook);

  // Statistics. The byte counters hold data-channel payload only (no control messages,
  // no placeholder byte of an empty message) and may be read from any thread.
  uint64_t droppedPackets() const { return dropped_; }
  uint64_t bytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
  uint64_t bytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }

 private:
  struct Event {
    bool notification = false;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool endOfRecord = true;
    binary data;  // handed on as the message itself when it is a whole one
  };

  static int ConnOutput(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
  static int Receive(struct socket* sock, union sctp_sockstore addr, void* data, size_t length,
                     struct sctp_rcvinfo info, int flags, void* ulpInfo);
  static int SendSpace(struct socket* sock, uint32_t free, void* ulpInfo);
  static std::shared_ptr<SctpTransport> Find(uintptr_t id);

  void postInbox();
  void processInbox();
  void handleNotification(const uint8_t* data, size_t size);
  void handleStreamReset(const uint8_t* data, size_t size);
  void handleData(Event& event);
  void handleControl(uint16_t stream, const uint8_t* data, size_t size);
  void deliver(const std::shared_ptr<DataChannel>& channel, uint32_t ppid, binary&& data);
  void postFlush();
  void flush();
  bool assignStream(const std::shared_ptr<DataChannel>& channel);
  void openChannel(const std::shared_ptr<DataChannel>& channel);
  void resetStream(const std::shared_ptr<DataChannel>& channel);
  void retryResets();
  void closeChannel(const std::shared_ptr<DataChannel>& channel);
  void finishChannel(uint16_t stream);
  void onAssociationUp();
  void onAssociationDown();
  // 1 sent, 0 would block, -1 failed.
  int sendMessage(uint16_t stream, const Reliability& reliability, bool ordered, uint32_t ppid,
                  const binary& data);

  Callbacks callbacks_;
  const size_t localMaxMessageSize_;
  const uintptr_t id_;
  struct socket* socket_ = nullptr;
  bool started_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool dtlsClient_ = false;
  size_t remoteMaxMessageSize_ = 65536;

  // Network thread only.
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<DataChannel>> unassigned_;
  std::set<uint16_t> halfClosed_;  // our reset done, the peer's still to come
  std::set<uint16_t> pendingResets_;
  std::deque<std::shared_ptr<DataChannel>> ready_;
  Timer resetTimer_;
  uint64_t dropped_ = 0;
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint64_t> bytesReceived_{0};

  // Filled by usrsctp callbacks on the network thread, drained outside usrsctp.
  std::deque<Event> inbox_;
  bool inboxPosted_ = false;

  // Cross-thread hand-over of channels with new messages.
  mutable std::mutex readyMutex_;
  std::vector<std::shared_ptr<DataChannel>> newlyReady_;
  bool flushPosted_ = false;
};

}  // namespace rtc::impl
