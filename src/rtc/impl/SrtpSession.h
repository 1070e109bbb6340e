#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) for one DTLS-SRTP association (RFC 5764), on
// libsrtp2. One context per direction, each behind its own mutex: libsrtp contexts are
// not thread-safe, and sending and receiving run on different threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

struct srtp_ctx_t_;

namespace rtc::impl {

class SrtpSession {
 public:
  // RFC 5764 protection profile ids.
  static constexpr unsigned long kAes128CmSha1_80 = 0x0001;
  static constexpr unsigned long kAeadAes128Gcm = 0x0007;
  static constexpr unsigned long kReplayWindow = 1024;
  // Bytes that protection may append (authentication tag, SRTCP index, MKI).
  static constexpr size_t kMaxOverhead = 16 + 128 + 4;

  // Size of the exported keying material for a profile, 0 for an unsupported one.
  static size_t keyingMaterialSize(unsigned long profile);

  // libsrtp is set up once per process: its cipher self-tests and the loading of its crypto
  // back end's modules take half a second on a loaded machine, many seconds under
  // ThreadSanitizer. Left to the first session, that would happen on the network thread
  // inside the first DTLS handshake, and hold up every ICE check and consent reply of the
  // process meanwhile. This starts the set-up on a thread of its own, unless it is done or
  // under way, and returns at once; a session created meanwhile waits for it to end. Any
  // thread.
  static void prepareLibrary();
  // Runs `then` once the set-up has ended, successfully or not (a session then reports the
  // failure): at once on this thread when it has, else on the set-up's thread when it
  // ends; starts the set-up when needed. `then` must not wait for anything. Any thread.
  static void afterLibrarySetUp(std::function<void()> then);
  // True once the set-up is done. Any thread.
  static bool libraryReady();

  // `material` is client key, server key, client salt, server salt. Throws
  // std::invalid_argument for an unsupported profile or material of the wrong size,
  // std::runtime_error when libsrtp refuses the keys.
  SrtpSession(unsigned long profile, std::span<const uint8_t> material, bool isClient);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Protect `size` bytes at `data` in place; the buffer must have kMaxOverhead more
  // bytes of room. Returns the protected size, or 0 on failure.
  size_t protectRtp(uint8_t* data, size_t size);
  size_t protectRtcp(uint8_t* data, size_t size);
  // Verify and decrypt in place. Returns the plain size, or 0 when the packet is
  // malformed, fails authentication or is a replay.
  size_t unprotectRtp(uint8_t* data, size_t size);
  size_t unprotectRtcp(uint8_t* data, size_t size);

  unsigned long profile() const { return profile_; }

 private:
  const unsigned long profile_;
  std::mutex inboundMutex_;
  std::mutex outboundMutex_;
  srtp_ctx_t_* inbound_ = nullptr;
  srtp_ctx_t_* outbound_ = nullptr;
};

}  // namespace rtc::impl
