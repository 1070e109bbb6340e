#pragma once
// SCTP over DTLS (RFC 8261) with usrsctp, and the data channels that run on it
// (RFC 8831, RFC 8832). Every usrsctp call happens on the network thread; usrsctp
// runs without its own threads and is driven by a 10 ms timer. Packets leave with their
// CRC32c computed here and arrive unchecked by usrsctp: DTLS authenticates them. The
// transport reads its socket itself when usrsctp signals it, so that a receive window
// (setReceiveWindow) can stop the reading and let SCTP's flow control hold the peer back.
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
#include "rtc/impl/ReceiveWindow.h"

struct socket;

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

  // Network thread. From now on every received message takes a credit of a window of
  // `messages` messages and `bytes` bytes (ReceiveWindow); while it is full nothing more
  // is read.
  void setReceiveWindow(size_t messages, size_t bytes);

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
  // usrsctp's socket upcall: the socket became readable or writable.
  static void Upcall(struct socket* sock, void* arg, int flags);
  static std::shared_ptr<SctpTransport> Find(uintptr_t id);

  // Reads what the receive window lets in, then sends what is queued.
  void service();
  // Runs service() soon (network thread), unless a packet is being taken in, after which
  // it runs anyway.
  void wake();
  void readSocket();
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

  // Reading (network thread).
  binary readBuffer_;
  bool inInput_ = false;         // inside usrsctp_conninput
  bool servicePosted_ = false;
  bool midMessage_ = false;      // the last piece read did not end its message
  std::shared_ptr<ReceiveWindow> window_;

  // Cross-thread hand-over of channels with new messages.
  mutable std::mutex readyMutex_;
  std::vector<std::shared_ptr<DataChannel>> newlyReady_;
  bool flushPosted_ = false;
};

}  // namespace rtc::impl
