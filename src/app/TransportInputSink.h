#pragma once
// The input service's record sink on the session transport: keyboard records go on the
// keyboard channel and pointer records on the mouse channel, through the transport's
// input sender; without a transport, or while it is not connected, nothing is sent.
//
// Thread contract: called on the GUI thread by the input service; the transport's
// connected flag and its sends may be used from any thread.
#include <QByteArray>

#include "input/InputRecordSink.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {

class TransportInputSink final : public input::InputRecordSink {
 public:
  void SetTransport(transport::RtcTransport* transport) { transport_ = transport; }

  bool IsConnected() const override { return transport_ != nullptr && transport_->IsConnected(); }
  bool SendKeyboard(const QByteArray& records) override {
    return transport_ != nullptr && transport_->SendKeyboard(records);
  }
  bool SendMouse(const QByteArray& records, bool coalesce) override {
    return transport_ != nullptr && transport_->SendMouse(records, coalesce);
  }

 private:
  transport::RtcTransport* transport_ = nullptr;
};

}  // namespace zorvanesse::app
