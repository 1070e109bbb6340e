#pragma once
// The sending end of a native video track: the first media handler of its chain. It takes
// the track's own RTP packets out of the outgoing batch and gives them to the pacer
// (`ScreamController`), which renumbers them with the handler's running sequence number,
// keeps them for retransmission and sends them as the congestion control allows. From the
// incoming RTCP it answers generic NACKs (the retransmission is renumbered and paced like
// a new packet), hands RFC 8888 congestion feedback to the congestion control, and echoes
// round-trip probes "ZVPQ" at once.
//
// Threads: `outgoing` and `incoming` run on the transport's threads and hold no lock of
// their own; every packet they hand to the pacer (first transmission or retransmission)
// goes through `ScreamController::Enqueue`, which takes the handler's mutex and then the
// controller's. Congestion feedback takes only the controller's.
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/scream/ScreamController.h"
#include "rtc/MediaHandler.h"
#include "rtc/RtcpNackResponder.h"

namespace zorvan {

class ScreamSenderHandler final : public rtc::MediaHandler {
 public:
  static constexpr size_t kRetransmissionPackets = 4096;

  ScreamSenderHandler(std::shared_ptr<ScreamController> controller, uint32_t ssrc);
  ~ScreamSenderHandler() override;

  // Answers NACKs, probes and congestion feedback; every message stays in the batch.
  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;
  // Takes the handler's own RTP packets out of the batch and queues them for pacing.
  void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

  uint32_t Ssrc() const { return ssrc_; }
  // The sequence number of the last packet handed to the pacer.
  uint16_t LastSequence() const;
  uint64_t Retransmitted() const { return nackResponder_->retransmitted(); }

 private:
  friend class ScreamController;

  mutable std::mutex mutex_;
  uint16_t nextSequence_ = 0;
  std::shared_ptr<rtc::RtcpNackResponder> nackResponder_;
  std::shared_ptr<ScreamController> controller_;
  const uint32_t ssrc_;
};

}  // namespace zorvan
