#include "rtc/impl/SrtpSession.h"

#include <pthread.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace rtc::impl {

namespace {

constexpr size_t kKeySize = 16;

size_t saltSize(unsigned long profile) {
  switch (profile) {
    case SrtpSession::kAes128CmSha1_80:
      return 14;
    case SrtpSession::kAeadAes128Gcm:
      return 12;
    default:
      return 0;
  }
}

srtp_t createContext(unsigned long profile, const uint8_t* key, const uint8_t* salt,
                     size_t saltLength, bool outbound);

std::atomic<bool> gLibraryReady{false};

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (srtp_err_status_t status = srtp_init(); status != srtp_err_status_ok)
      throw std::runtime_error("SRTP library initialisation failed, status " +
                               std::to_string(status));
    // A crypto back end such as NSS is set up by each cipher libsrtp makes and shut down
    // with the last one, so every session after a spell without any would load its modules
    // again. One context kept for the life of the process keeps the back end ready.
    struct Keeper {
      srtp_t context;
      ~Keeper() { srtp_dealloc(context); }
    };
    static const Keeper keeper{[] {
      const uint8_t zero[kKeySize] = {};
      return createContext(SrtpSession::kAes128CmSha1_80, zero, zero, 14, true);
    }()};
    gLibraryReady.store(true, std::memory_order_release);
  });
}

srtp_t createContext(unsigned long profile, const uint8_t* key, const uint8_t* salt,
                     size_t saltLength, bool outbound) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (profile == SrtpSession::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  unsigned char master[kKeySize + 14];
  std::memcpy(master, key, kKeySize);
  std::memcpy(master + kKeySize, salt, saltLength);
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master;
  policy.window_size = SrtpSession::kReplayWindow;
  // A NACK answer resends the very same packet; the sender must be allowed to protect
  // a sequence number twice. Never allowed inbound.
  policy.allow_repeat_tx = outbound ? 1 : 0;
  policy.next = nullptr;
  srtp_t context = nullptr;
  const srtp_err_status_t status = srtp_create(&context, &policy);
  std::memset(master, 0, sizeof(master));
  if (status != srtp_err_status_ok)
    throw std::runtime_error("SRTP context creation failed, status " + std::to_string(status));
  return context;
}

}  // namespace

namespace {

// The set-up on its own thread, and who waits for it to end.
struct SetUp {
  std::mutex mutex;
  bool started = false;
  bool ended = false;
  std::vector<std::function<void()>> waiting;
};

SetUp& setUp() {
  static SetUp instance;
  return instance;
}

void runSetUp() {
  try {
    initLibrary();
  } catch (...) {
    // A session tries again and reports the failure.
  }
  SetUp& state = setUp();
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(state.mutex);
    state.ended = true;
    waiting.swap(state.waiting);
  }
  for (auto& then : waiting) {
    try {
      then();
    } catch (...) {
      // One waiter's failure is its own.
    }
  }
}

}  // namespace

void SrtpSession::prepareLibrary() {
  afterLibrarySetUp(nullptr);
}

void SrtpSession::afterLibrarySetUp(std::function<void()> then) {
  SetUp& state = setUp();
  std::unique_lock lock(state.mutex);
  if (state.ended) {
    lock.unlock();
    if (then) then();
    return;
  }
  if (then) state.waiting.push_back(std::move(then));
  if (state.started) return;
  state.started = true;
  lock.unlock();
  try {
    // Joined when the process ends, so that the set-up never runs into its exit.
    static std::jthread worker([] {
      pthread_setname_np(pthread_self(), "zv-srtp-setup");
      runSetUp();
    });
  } catch (const std::system_error&) {
    runSetUp();  // no thread to spare: here and now
  }
}

bool SrtpSession::libraryReady() {
  return gLibraryReady.load(std::memory_order_acquire);
}

size_t SrtpSession::keyingMaterialSize(unsigned long profile) {
  const size_t salt = saltSize(profile);
  return salt ? 2 * (kKeySize + salt) : 0;
}

SrtpSession::SrtpSession(unsigned long profile, std::span<const uint8_t> material, bool isClient)
    : profile_(profile) {
  const size_t salt = saltSize(profile);
  if (salt == 0) throw std::invalid_argument("unsupported SRTP protection profile");
  if (material.size() != keyingMaterialSize(profile))
    throw std::invalid_argument("SRTP keying material has the wrong size");
  initLibrary();
  const uint8_t* clientKey = material.data();
  const uint8_t* serverKey = clientKey + kKeySize;
  const uint8_t* clientSalt = serverKey + kKeySize;
  const uint8_t* serverSalt = clientSalt + salt;
  outbound_ = createContext(profile, isClient ? clientKey : serverKey,
                            isClient ? clientSalt : serverSalt, salt, true);
  try {
    inbound_ = createContext(profile, isClient ? serverKey : clientKey,
                             isClient ? serverSalt : clientSalt, salt, false);
  } catch (...) {
    srtp_dealloc(outbound_);
    throw;
  }
}

SrtpSession::~SrtpSession() {
  if (inbound_) srtp_dealloc(inbound_);
  if (outbound_) srtp_dealloc(outbound_);
}

size_t SrtpSession::protectRtp(uint8_t* data, size_t size) {
  if (size < 12 || size > INT_MAX - kMaxOverhead) return 0;
  int length = static_cast<int>(size);
  std::lock_guard lock(outboundMutex_);
  return srtp_protect(outbound_, data, &length) == srtp_err_status_ok ? size_t(length) : 0;
}

size_t SrtpSession::protectRtcp(uint8_t* data, size_t size) {
  if (size < 8 || size > INT_MAX - kMaxOverhead) return 0;
  int length = static_cast<int>(size);
  std::lock_guard lock(outboundMutex_);
  return srtp_protect_rtcp(outbound_, data, &length) == srtp_err_status_ok ? size_t(length) : 0;
}

size_t SrtpSession::unprotectRtp(uint8_t* data, size_t size) {
  if (size < 12 || size > INT_MAX) return 0;
  int length = static_cast<int>(size);
  std::lock_guard lock(inboundMutex_);
  return srtp_unprotect(inbound_, data, &length) == srtp_err_status_ok ? size_t(length) : 0;
}

size_t SrtpSession::unprotectRtcp(uint8_t* data, size_t size) {
  if (size < 8 || size > INT_MAX) return 0;
  int length = static_cast<int>(size);
  std::lock_guard lock(inboundMutex_);
  return srtp_unprotect_rtcp(inbound_, data, &length) == srtp_err_status_ok ? size_t(length) : 0;
}

}  // namespace rtc::impl
