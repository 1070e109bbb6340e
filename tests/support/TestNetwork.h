#pragma once
// The private test network that scripts/with-test-services sets up: a veth pair with
// ZV_TEST_ADDR_A and ZV_TEST_ADDR_B at its two ends. Peers that refuse loopback (webrtcbin,
// Chromium) and the end-to-end sessions bind to these addresses. A test that needs them
// asserts that they are there and so fails, naming what is missing, when run elsewhere:
//   const std::string address = zorvan::test::TestNetworkAddress();
//   ASSERT_FALSE(address.empty()) << zorvan::test::kNoTestNetwork;
#include <cstdlib>
#include <string>

namespace zorvan::test {

inline constexpr const char* kNoTestNetwork =
    "ZV_TEST_ADDR_A is not set: this test needs the veth pair of the private network that "
    "scripts/with-test-services sets up (run it as scripts/with-test-services ctest ...)";

// The address of the veth pair's first end, or "" outside the test network.
inline std::string TestNetworkAddress() {
  const char* address = std::getenv("ZV_TEST_ADDR_A");
  return address != nullptr ? address : "";
}

}  // namespace zorvan::test
