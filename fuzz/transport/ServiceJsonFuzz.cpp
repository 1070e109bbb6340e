// What the service hands the transport, through its real handling: the network
// configuration (ICE servers) of Prepare and the connection answer (the host's SDP, mode,
// host name, ticket) of ApplyAnswer, against a scripted session. Arbitrary JSON never
// crashes, throws or leaks.
// Input: [split, 2 bytes little-endian] then the configuration's JSON text up to the
// split and the answer's JSON text after it.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "QtFuzzApplication.h"
#include "transport/FakeSession.h"
#include "transport/RtcTransport.h"

namespace {

using zorvanesse::transport::RtcTransport;

QJsonObject Object(const char* data, size_t size) {
  return QJsonDocument::fromJson(QByteArray::fromRawData(data, qsizetype(size))).object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorvan::fuzz::QtFuzzApplication app("transport_service_json_fuzz",
                                             QStringLiteral("*=false"));
  static RtcTransport transport([](zorvanesse::transport::SessionEventCallback callback) {
    return std::make_shared<zorvanesse::transport::test::FakeSession>(std::move(callback));
  });
  if (size < 2) return 0;
  const size_t split = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
  const char* text = reinterpret_cast<const char*>(data + 2);
  transport.Prepare(Object(text, split));
  QCoreApplication::processEvents();
  transport.ApplyAnswer(Object(text + split, size - 2 - split), QStringLiteral("user"),
                        QStringLiteral("password"));
  QCoreApplication::processEvents();
  transport.Disconnect();
  QCoreApplication::processEvents();
  return 0;
}
