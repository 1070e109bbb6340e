#pragma once
// DTLS 1.2 over the ICE transport (RFC 6347, RFC 5763, RFC 5764) with OpenSSL. The SSL
// object lives on the network thread; datagrams are fed one at a time.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/Description.h"
#include "rtc/impl/NetworkThread.h"

namespace rtc::impl {

// The layer's certificate: ECDSA P-256, self-signed, made once per process.
struct Certificate {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  std::string fingerprint;  // SHA-256, upper-case hex pairs with ':'
  static std::shared_ptr<const Certificate> Default();
  ~Certificate();
};

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<bool(const uint8_t* data, size_t size)> sendDatagram;
    std::function<void()> onConnected;
    std::function<void(std::string reason)> onFailed;
    std::function<void()> onClosed;  // the peer sent close_notify
    std::function<void(const uint8_t* data, size_t size)> onData;
  };

  // The SRTP protection profiles offered, in order of preference.
  static constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
  // What lies under a DTLS datagram in the packet budget: IPv6, UDP and a TURN send
  // indication header.
  static constexpr size_t kPacketOverhead = 40 + 8 + 36;
  // Largest DTLS record overhead (header, explicit nonce or IV, tag or MAC and padding).
  static constexpr size_t kRecordOverhead = 64;

  // `mtu` is the largest IP packet. Throws std::runtime_error when OpenSSL cannot be set up.
  DtlsTransport(std::shared_ptr<const Certificate> certificate, bool isClient,
                Description::Fingerprint remoteFingerprint, Callbacks callbacks, size_t mtu = 1200);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  bool isClient() const { return isClient_; }
  // Starts the handshake (the client sends its first flight).
  void start();
  // One received datagram (first byte 20..63).
  void receive(const uint8_t* data, size_t size);
  // The largest application payload one record of the negotiated cipher carries within
  // the datagram budget (0 before the handshake finished).
  size_t recordPayloadLimit() const;
  // Application data; false when not connected or OpenSSL refused it.
  bool send(const uint8_t* data, size_t size);
  // Sends close_notify and stops; no callback runs afterwards.
  void close();
  bool connected() const { return connected_; }
  // The peer's certificate was checked during the handshake and its digest matched the
  // remote fingerprint (no handshake completes without it; set on the network thread).
  bool peerVerified() const { return peerVerified_; }

  // After the handshake: the negotiated SRTP profile id (0 when none) and the exported
  // keying material ("EXTRACTOR-dtls_srtp").
  unsigned long srtpProfile() const;
  std::vector<uint8_t> srtpKeyingMaterial() const;

 private:
  static int VerifyCertificate(X509_STORE_CTX* store, void* arg);
  static int BioWrite(BIO* bio, const char* data, int size);
  static long BioControl(BIO* bio, int command, long number, void* pointer);
  static unsigned int TimerCallback(SSL* ssl, unsigned int previousUs);
  void handshake();
  void readApplicationData();
  void updateTimer();
  void fail(std::string reason);
  bool handleError(int result);

  struct FreeMethod {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
  };
  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }  // with both BIOs
  };

  std::shared_ptr<const Certificate> certificate_;
  const bool isClient_;
  const Description::Fingerprint remoteFingerprint_;
  Callbacks callbacks_;
  // Released in reverse order: the SSL object (and its BIOs) before the context, and the
  // output BIO's method last. A constructor that throws releases whatever it made.
  std::unique_ptr<BIO_METHOD, FreeMethod> method_;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  BIO* input_ = nullptr;  // owned by ssl_
  Timer timer_;
  bool started_ = false;
  bool connected_ = false;
  bool finished_ = false;
  bool fingerprintMismatch_ = false;
  bool peerVerified_ = false;
};

}  // namespace rtc::impl
