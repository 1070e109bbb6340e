/*
 * Runs a DTLS 1.2 client or server over a datagram path supplied by the caller, with OpenSSL doing
 * the handshake and records through a memory BIO and a callback BIO. receive() writes each
 * incoming datagram into the memory BIO. It drives handshake() until the connection is up and
 * readApplicationData() after that. Everything OpenSSL emits leaves through BioWrite into
 * callbacks_.sendDatagram, one write per datagram. The peer is accepted only when
 * VerifyCertificate finds its certificate digest equal to the remote fingerprint, and updateTimer
 * keeps a retransmission timer armed from OpenSSL's timeout while the handshake waits. Once
 * close(), fail() or a close_notify sets finished_, later receive, send, close and fail calls do
 * nothing.
 */
#include "rtc/impl/DtlsTransport.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

#include "rtc/impl/Internal.h"
#include "rtc/impl/SrtpSession.h"

namespace rtc::impl {
namespace {

// Takes only the oldest queued error and then empties the queue, so the message describes the
// first failure of a sequence. With an empty queue the result is "unknown error".
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return buffer;
}

// Matching is exact and lower-case only. Any other algorithm name gives nullptr, which
// VerifyCertificate treats as a mismatch.
const EVP_MD* DigestFor(const std::string& algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

// Produces upper-case hex pairs joined by ':'. A 32-byte SHA-256 digest yields 32 pairs and 31
// colons, 95 characters, and a byte 0xAB becomes "AB". An empty string means X509_digest failed.
std::string Fingerprint(X509* certificate, const EVP_MD* digest) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!X509_digest(certificate, digest, hash, &size)) return {};
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i) out += ':';
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 15];
  }
  return out;
}

// Builds a fresh P-256 key and an X.509 v3 certificate (version value 2 is zero-based) whose
// issuer equals its subject, signed with SHA-256. Key and certificate are stored in the
// Certificate as soon as they exist, so its destructor frees them if a later step throws.
std::shared_ptr<const Certificate> MakeCertificate() {
  auto certificate = std::make_shared<Certificate>();
  certificate->key = EVP_EC_gen("P-256");
  if (!certificate->key) throw std::runtime_error("Certificate key generation failed");
  X509* x509 = X509_new();
  if (!x509) throw std::runtime_error("Certificate creation failed: " + OpenSslError());
  certificate->x509 = x509;
  X509_set_version(x509, 2);
  uint64_t serial = 0;
  // Random serial; the shift leaves 63 random bits.
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), serial >> 1);
  // Valid from one day back (-86400 s) to 30 days ahead (2,592,000 s), so a peer whose clock runs
  // a little behind still sees it as valid.
  X509_gmtime_adj(X509_getm_notBefore(x509), -3600L * 24);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zorvanesse"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  X509_set_pubkey(x509, certificate->key);
  if (!X509_sign(x509, certificate->key, EVP_sha256()))
    throw std::runtime_error("Certificate signing failed: " + OpenSslError());
  certificate->fingerprint = Fingerprint(x509, EVP_sha256());
  return certificate;
}

}  // namespace

Certificate::~Certificate() {
  X509_free(x509);
  EVP_PKEY_free(key);
}

// Creates the certificate on the first call and hands the same shared object to every later
// caller. The mutex makes concurrent first calls generate only one. If generation throws, the
// pointer stays empty and the next call tries again.
std::shared_ptr<const Certificate> Certificate::Default() {
  static std::mutex mutex;
  static std::shared_ptr<const Certificate> certificate;
  std::lock_guard lock(mutex);
  if (!certificate) certificate = MakeCertificate();
  return certificate;
}

// Sets up the OpenSSL chain in order: context with a DTLS 1.2 minimum, cipher and curve lists, our
// certificate and key, fingerprint-only peer verification and the SRTP profiles. Then it creates
// the SSL object and its two BIOs. Each failure throws, and the unique_ptr members release what
// was already made.
DtlsTransport::DtlsTransport(std::shared_ptr<const Certificate> certificate, bool isClient,
                             Description::Fingerprint remoteFingerprint, Callbacks callbacks,
                             size_t mtu)
    : certificate_(std::move(certificate)),
      isClient_(isClient),
      remoteFingerprint_(std::move(remoteFingerprint)),
      callbacks_(std::move(callbacks)) {
  ERR_clear_error();
  context_.reset(SSL_CTX_new(DTLS_method()));
  if (!context_) throw std::runtime_error("DTLS context creation failed: " + OpenSslError());
  SSL_CTX* context = context_.get();
  SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(context,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
                              "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA") != 1 ||
      SSL_CTX_set1_groups_list(context, "P-256:X25519:P-384") != 1)
    throw std::runtime_error("DTLS cipher setup failed: " + OpenSslError());
  // A null certificate, certificate or key is rejected before OpenSSL is handed anything.
  if (!certificate_ || !certificate_->x509 || !certificate_->key ||
      SSL_CTX_use_certificate(context, certificate_->x509) != 1 ||
      SSL_CTX_use_PrivateKey(context, certificate_->key) != 1)
    throw std::runtime_error("DTLS certificate setup failed: " + OpenSslError());
  // The peer's certificate is self-signed: it is trusted only by its fingerprint.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback replaces OpenSSL's chain verification and receives `this` as arg.
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes a server demand the client's certificate too.
  SSL_CTX_set_cert_verify_callback(context, &DtlsTransport::VerifyCertificate, this);
  // Unlike the calls above, this one returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(context, kSrtpProfiles) != 0)
    throw std::runtime_error("DTLS-SRTP setup failed: " + OpenSslError());

  ssl_.reset(SSL_new(context));
  if (!ssl_) throw std::runtime_error("DTLS session creation failed: " + OpenSslError());
  // Until SSL_set_bio takes them, the two BIOs are owned here.
  struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
  };
  std::unique_ptr<BIO, FreeBio> input(BIO_new(BIO_s_mem()));
  if (!input) throw std::runtime_error("DTLS input buffer creation failed: " + OpenSslError());
  // An empty input BIO reports "retry" instead of end-of-file, so running out of received bytes
  // shows up as SSL_ERROR_WANT_READ and the handshake waits for the next datagram.
  BIO_set_mem_eof_return(input.get(), -1);
  // The output is a custom sink BIO type: each write OpenSSL makes goes straight to BioWrite, with
  // nothing buffered.
  const int index = BIO_get_new_index();
  if (index == -1) throw std::runtime_error("DTLS output type creation failed: " + OpenSslError());
  method_.reset(BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "zorvanesse dtls output"));
  if (!method_ || BIO_meth_set_write(method_.get(), &DtlsTransport::BioWrite) != 1 ||
      BIO_meth_set_ctrl(method_.get(), &DtlsTransport::BioControl) != 1 ||
      BIO_meth_set_create(method_.get(), [](BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
      }) != 1)
    throw std::runtime_error("DTLS output type creation failed: " + OpenSslError());
  std::unique_ptr<BIO, FreeBio> output(BIO_new(method_.get()));
  if (!output) throw std::runtime_error("DTLS output creation failed: " + OpenSslError());
  // BioWrite finds this transport through the BIO's data pointer.
  BIO_set_data(output.get(), this);
  // Only a borrowed pointer is kept; SSL_set_bio hands both BIOs to ssl_, which frees them along
  // with itself.
  input_ = input.get();
  SSL_set_bio(ssl_.get(), input.release(), output.release());
  SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
  // The DTLS budget is the IP packet minus the lower headers. With the default mtu of 1200 this is
  // 1200 - 84 = 1116 bytes.
  DTLS_set_link_mtu(ssl_.get(), static_cast<long>(mtu - kPacketOverhead));
  DTLS_set_timer_cb(ssl_.get(), &DtlsTransport::TimerCallback);
  if (isClient_) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

DtlsTransport::~DtlsTransport() {
  timer_.cancel();
}

// The interval is in microseconds: 400 ms, 800 ms, 1.6 s, 3.2 s and 6.4 s. The next step, 12.8 s,
// would exceed the cap, so every later wait is 10 s.
unsigned int DtlsTransport::TimerCallback(SSL*, unsigned int previousUs) {
  // First retransmission after 400 ms, then doubling up to 10 s.
  if (previousUs == 0) return 400000;
  return std::min(previousUs * 2, 10000000u);
}

int DtlsTransport::BioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  // The full size is always reported as written, whatever sendDatagram returns, so OpenSSL never
  // retries a write.
  if (!self || size <= 0) return size;
  if (self->callbacks_.sendDatagram)
    self->callbacks_.sendDatagram(reinterpret_cast<const uint8_t*>(data), size_t(size));
  return size;  // a lost datagram is DTLS's to retransmit
}

// Flush always succeeds, and nothing is ever pending because BioWrite sends immediately. The MTU
// query answers 0, which leaves the link MTU set in the constructor in force.
long DtlsTransport::BioControl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return 0;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

// Runs during the handshake instead of chain checks. It hashes the peer's leaf certificate with
// the algorithm named in the remote fingerprint and compares the text with the expected value. An
// unknown algorithm, a missing certificate or a differing digest sets fingerprintMismatch_ so
// handleError can name the cause, and returning 0 aborts the handshake.
int DtlsTransport::VerifyCertificate(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  X509* peer = X509_STORE_CTX_get0_cert(store);
  const EVP_MD* digest = DigestFor(self->remoteFingerprint_.algorithm);
  if (!peer || !digest) {
    self->fingerprintMismatch_ = true;
    return 0;
  }
  // Both sides are upper-case hex: the comparison ignores the case of the SDP text.
  if (Fingerprint(peer, digest) != self->remoteFingerprint_.value) {
    self->fingerprintMismatch_ = true;
    return 0;
  }
  self->peerVerified_ = true;
  return 1;
}

// Only the first call acts. A client writes its first flight here; a server only gets want-read.
void DtlsTransport::start() {
  if (started_ || finished_) return;
  started_ = true;
  handshake();
}

void DtlsTransport::receive(const uint8_t* data, size_t size) {
  if (finished_ || size == 0) return;
  // The handshake runs before readApplicationData, so application data that follows the final
  // handshake flight in the same datagram is read in the same call.
  BIO_write(input_, data, static_cast<int>(size));
  if (!connected_) {
    started_ = true;  // a server starts with the client's first flight
    handshake();
  }
  if (connected_ && !finished_) readApplicationData();
  // Anything OpenSSL did not take (a malformed datagram) is discarded with it.
  (void)BIO_reset(input_);
}

// A result of 1 means the handshake is complete: the timer is updated from OpenSSL's timeout
// before onConnected runs. Any other result goes through handleError, and only a handshake that is
// still running re-arms the timer.
void DtlsTransport::handshake() {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    connected_ = true;
    updateTimer();
    if (callbacks_.onConnected) callbacks_.onConnected();
    return;
  }
  if (!handleError(result)) return;
  updateTimer();
}

// Returns true while the connection can go on.
bool DtlsTransport::handleError(int result) {
  // Want-read and want-write are normal waiting states. Zero-return means the peer's close_notify
  // arrived. Anything else is fatal.
  int error = SSL_get_error(ssl_.get(), result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return true;
    case SSL_ERROR_ZERO_RETURN:
      finished_ = true;
      timer_.cancel();
      if (callbacks_.onClosed) callbacks_.onClosed();
      return false;
    default:
      // When VerifyCertificate refused the peer, the failure names the fingerprint and OpenSSL's
      // generic verify error is dropped.
      if (fingerprintMismatch_) {
        ERR_clear_error();
        fail("DTLS certificate fingerprint mismatch");
      } else {
        fail("DTLS handshake failed: " + OpenSslError());
      }
      return false;
  }
}

void DtlsTransport::readApplicationData() {
  // Room for the full 16 KB plaintext of a record plus a margin, so one SSL_read returns a whole
  // record.
  uint8_t buffer[16384 + 256];
  while (!finished_) {
    ERR_clear_error();
    int result = SSL_read(ssl_.get(), buffer, sizeof(buffer));
    if (result > 0) {
      if (callbacks_.onData) callbacks_.onData(buffer, size_t(result));
      // The usual datagram holds one record: without more bytes there is nothing to read,
      // and asking would only return "want read".
      if (!finished_ && !SSL_has_pending(ssl_.get()) && BIO_ctrl_pending(input_) == 0) break;
      continue;
    }
    // A non-positive result ends the loop. Want-read simply stops it; a close_notify or a fatal
    // error also sets finished_.
    handleError(result);
    break;
  }
}

// Arms the timer with OpenSSL's remaining wait, so a timeval of {1, 500000} gives 1500 ms. With no
// pending timeout, or once finished, the timer is cancelled instead.
void DtlsTransport::updateTimer() {
  struct timeval timeout = {};
  if (finished_ || DTLSv1_get_timeout(ssl_.get(), &timeout) != 1) {
    timer_.cancel();
    return;
  }
  auto delay = std::chrono::milliseconds(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
  timer_.start(delay, [this] {
    if (finished_) return false;
    ERR_clear_error();
    // This resends the last flight through BioWrite. A negative result ends the connection as a
    // timeout.
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
      fail("DTLS handshake timed out");
      return false;
    }
    updateTimer();  // re-arms for the next retransmission
    return false;
  });
}

// The result is the link MTU set in the constructor less the negotiated cipher's record overhead,
// as computed by OpenSSL.
size_t DtlsTransport::recordPayloadLimit() const {
  if (!connected_) return 0;
  return DTLS_get_data_mtu(ssl_.get());
}

// Nothing is split here, so keeping each payload within recordPayloadLimit() is up to the caller.
bool DtlsTransport::send(const uint8_t* data, size_t size) {
  if (!connected_ || finished_) return false;
  // No SSL_get_error reads the error queue here, so it is cleared after a failure only.
  int result = SSL_write(ssl_.get(), data, static_cast<int>(size));
  if (result > 0) return true;
  ERR_clear_error();
  return false;
}

// finished_ is set first, so later receive and send calls stop. The close_notify alert still
// leaves through BioWrite, which does not check finished_. Before the handshake completes, nothing
// is sent.
void DtlsTransport::close() {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  if (connected_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

// Reports at most once; the first of fail, close or close_notify wins. The log line passes through
// a single rate limit shared by every transport in the process.
void DtlsTransport::fail(std::string reason) {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  static zorvan::log::RateLimit limit;  // the reason is the peer's doing
  LogLimited(limit, LogLevel::Warning, reason);
  if (callbacks_.onFailed) callbacks_.onFailed(std::move(reason));
}

// The id of the profile OpenSSL negotiated from kSrtpProfiles. It is 0 before connecting or when
// none was agreed.
unsigned long DtlsTransport::srtpProfile() const {
  if (!connected_) return 0;
  SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
  return profile ? profile->id : 0;
}

// Exports material with the DTLS-SRTP label and no context, in the length SrtpSession gives for
// the profile. A size of 0 or a failed export gives an empty vector.
std::vector<uint8_t> DtlsTransport::srtpKeyingMaterial() const {
  // Only the profiles we offer can be selected, and the SRTP session knows their sizes.
  const size_t size = SrtpSession::keyingMaterialSize(srtpProfile());
  if (!size) return {};
  std::vector<uint8_t> material(size);
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(), kLabel, sizeof(kLabel) - 1,
                                 nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return {};
  }
  return material;
}

}  // namespace rtc::impl
