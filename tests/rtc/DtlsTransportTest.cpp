// DTLS between two transports joined in memory on the network thread: handshake, DTLS-SRTP
// keys, the fingerprint check and hostile datagrams.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "rtc/PeerTestSupport.h"
#include "rtc/impl/DtlsTransport.h"
#include "rtc/impl/NetworkThread.h"

namespace {

using rtc::impl::Certificate;
using rtc::impl::DtlsTransport;
using rtc::impl::NetworkThread;
using rtc::test::WaitFor;

struct Side {
  std::shared_ptr<DtlsTransport> transport;
  std::atomic<bool> connected{false};
  std::atomic<bool> failed{false};
  std::string failure;                // written on the network thread before `failed`
  std::vector<std::string> received;  // network thread only
  size_t largestDatagram = 0;         // sent, network thread only
};

struct Link {
  Side client, server;

  explicit Link(const std::string& serverFingerprintSeenByClient) {
    NetworkThread::Instance().invoke([&] {
      auto certificate = Certificate::Default();
      client.transport =
          make(client, server, true, {"sha-256", serverFingerprintSeenByClient}, certificate);
      server.transport =
          make(server, client, false, {"sha-256", certificate->fingerprint}, certificate);
      client.transport->start();
    });
  }
  ~Link() {
    NetworkThread::Instance().invoke([&] {
      client.transport->close();
      server.transport->close();
      client.transport.reset();
      server.transport.reset();
    });
    // Deliveries posted before the reset run before this barrier returns.
    NetworkThread::Instance().invoke([] {});
  }

  static std::shared_ptr<DtlsTransport> make(Side& self, Side& peer, bool isClient,
                                             rtc::Description::Fingerprint fingerprint,
                                             std::shared_ptr<const Certificate> certificate) {
    DtlsTransport::Callbacks callbacks;
    // Deliver later, as a network would: never inside the sender's OpenSSL call.
    callbacks.sendDatagram = [&self, &peer](const uint8_t* data, size_t size) {
      self.largestDatagram = std::max(self.largestDatagram, size);
      std::vector<uint8_t> copy(data, data + size);
      NetworkThread::Instance().post([&peer, copy] {
        if (peer.transport) peer.transport->receive(copy.data(), copy.size());
      });
      return true;
    };
    callbacks.onConnected = [&self] { self.connected = true; };
    callbacks.onFailed = [&self](std::string reason) {
      self.failure = reason;
      self.failed = true;
    };
    callbacks.onData = [&self](const uint8_t* data, size_t size) {
      self.received.emplace_back(reinterpret_cast<const char*>(data), size);
    };
    return std::make_shared<DtlsTransport>(std::move(certificate), isClient, fingerprint,
                                           std::move(callbacks));
  }
};

TEST(DtlsTransportTest, HandshakeNegotiatesSrtpAndCarriesData) {
  Link link(Certificate::Default()->fingerprint);
  ASSERT_TRUE(WaitFor([&] { return link.client.connected && link.server.connected; }));
  NetworkThread::Instance().invoke([&] {
    // GCM is offered first and chosen when both sides offer it.
    EXPECT_EQ(link.client.transport->srtpProfile(), 0x0007u);
    EXPECT_EQ(link.server.transport->srtpProfile(), 0x0007u);
    auto a = link.client.transport->srtpKeyingMaterial();
    auto b = link.server.transport->srtpKeyingMaterial();
    EXPECT_EQ(a.size(), 56u);
    EXPECT_EQ(a, b);
    const std::string payload(1000, 'p');
    EXPECT_TRUE(link.client.transport->send(reinterpret_cast<const uint8_t*>(payload.data()),
                                            payload.size()));
  });
  ASSERT_TRUE(WaitFor([&] {
    bool done = false;
    NetworkThread::Instance().invoke([&] { done = link.server.received.size() == 1; });
    return done;
  }));
}

// The payload a record carries is known once the cipher is: a payload of that size goes
// out as one datagram within the budget of a 1200-byte packet.
TEST(DtlsTransportTest, RecordPayloadLimitFillsTheDatagramBudget) {
  Link link(Certificate::Default()->fingerprint);
  constexpr size_t kDatagramBudget = 1200 - DtlsTransport::kPacketOverhead;
  NetworkThread::Instance().invoke(
      [&] { EXPECT_EQ(link.client.transport->recordPayloadLimit(), 0u); });
  ASSERT_TRUE(WaitFor([&] { return link.client.connected && link.server.connected; }));
  NetworkThread::Instance().invoke([&] {
    const size_t limit = link.client.transport->recordPayloadLimit();
    // AES-128-GCM: 13 bytes of header, 8 of explicit nonce and a 16-byte tag.
    EXPECT_EQ(limit, kDatagramBudget - 37);
    EXPECT_GE(limit, kDatagramBudget - DtlsTransport::kRecordOverhead);
    link.client.largestDatagram = 0;
    const std::string payload(limit, 'r');
    EXPECT_TRUE(link.client.transport->send(reinterpret_cast<const uint8_t*>(payload.data()),
                                            payload.size()));
    EXPECT_EQ(link.client.largestDatagram, kDatagramBudget);
  });
  ASSERT_TRUE(WaitFor([&] {
    bool done = false;
    NetworkThread::Instance().invoke([&] {
      done = link.server.received.size() == 1 &&
             link.server.received[0].size() == kDatagramBudget - 37;
    });
    return done;
  }));
}

TEST(DtlsTransportTest, FingerprintMismatchFails) {
  std::string wrong = Certificate::Default()->fingerprint;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  Link link(wrong);
  ASSERT_TRUE(WaitFor([&] { return link.client.failed.load(); }));
  EXPECT_NE(link.client.failure.find("fingerprint"), std::string::npos) << link.client.failure;
  EXPECT_FALSE(link.client.connected);
}

TEST(DtlsTransportTest, HostileDatagramsAreDropped) {
  Link link(Certificate::Default()->fingerprint);
  ASSERT_TRUE(WaitFor([&] { return link.client.connected && link.server.connected; }));
  std::mt19937 random(7);
  NetworkThread::Instance().invoke([&] {
    for (int i = 0; i < 2000; ++i) {
      std::vector<uint8_t> datagram(1 + random() % 1500);
      for (auto& b : datagram) b = uint8_t(random());
      datagram[0] = uint8_t(20 + random() % 44);  // every DTLS content type
      if (i % 3 == 0 && datagram.size() > 13) {
        datagram[1] = 0xFE;  // a plausible DTLS 1.2 record header
        datagram[2] = 0xFD;
      }
      link.server.transport->receive(datagram.data(), datagram.size());
    }
    EXPECT_TRUE(link.server.transport->connected());
    const std::string payload = "after the noise";
    link.client.transport->send(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  });
  ASSERT_TRUE(WaitFor([&] {
    bool done = false;
    NetworkThread::Instance().invoke([&] {
      done = !link.server.received.empty() && link.server.received.back() == "after the noise";
    });
    return done;
  }));
  EXPECT_FALSE(link.server.failed);
}


// A constructor that fails after it made its OpenSSL objects releases every one of them
// (the leak checker of the sanitizer build fails the test otherwise).
TEST(DtlsTransportTest, FailedSetupReleasesWhatItMade) {
  auto good = Certificate::Default();
  auto mismatched = std::make_shared<Certificate>();  // another key than the certificate's
  ASSERT_EQ(X509_up_ref(good->x509), 1);
  mismatched->x509 = good->x509;
  mismatched->key = EVP_EC_gen("P-256");
  ASSERT_NE(mismatched->key, nullptr);
  auto keyless = std::make_shared<Certificate>();
  ASSERT_EQ(X509_up_ref(good->x509), 1);
  keyless->x509 = good->x509;
  for (const auto& certificate : {std::shared_ptr<const Certificate>(mismatched),
                                  std::shared_ptr<const Certificate>(keyless),
                                  std::shared_ptr<const Certificate>()}) {
    NetworkThread::Instance().invoke([&] {
      EXPECT_THROW(DtlsTransport(certificate, true, {"sha-256", good->fingerprint}, {}),
                   std::runtime_error);
    });
  }
}

}  // namespace

namespace {

// Out of memory in one callback of the network thread loses that callback's work: the
// thread goes on with the next task and timers still fire.
TEST(NetworkThread, AnExceptionInATaskOrTimerLeavesTheThreadRunning) {
  NetworkThread& thread = NetworkThread::Instance();
  std::atomic<int> timerRuns{0};
  auto timer = std::make_shared<rtc::impl::Timer>();
  thread.post([] { throw std::bad_alloc(); });
  thread.invoke([&] {
    timer->start(std::chrono::milliseconds(1), [&] {
      if (++timerRuns == 1) throw std::bad_alloc();
      return false;
    });
  });
  bool ranAfter = false;
  thread.invoke([&] { ranAfter = true; });
  EXPECT_TRUE(ranAfter);
  ASSERT_TRUE(WaitFor([&] { return timerRuns.load() == 1; }));
  // The timer that threw is over; a new one on the same thread still runs.
  thread.invoke([&] { timer->start(std::chrono::milliseconds(1), [&] { return ++timerRuns, false; }); });
  EXPECT_TRUE(WaitFor([&] { return timerRuns.load() == 2; }));
  thread.invoke([&] { timer.reset(); });
}

}  // namespace
