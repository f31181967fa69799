#include <gtest/gtest.h>

#include "dtls_peer.h"
#include "lumeric/transport/packet_demux.h"
#include "peer_link.h"

extern const bool kInLoopbackNamespace;

namespace lumeric::transport {
namespace {

using namespace std::chrono_literals;

// ICE connects two agents on 127.0.0.1, then DTLS runs over the selected pair, with the packets
// sorted by their first byte as on a bundled transport.
struct DtlsOverIce {
  IcePair ice;
  DtlsPeer client{[this](const uint8_t* d, size_t n) { return ice.a.transport->Send(d, n); }};
  DtlsPeer server{[this](const uint8_t* d, size_t n) { return ice.b.transport->Send(d, n); }};

  DtlsOverIce() {
    ice.a.packet_sink = [this](const uint8_t* d, size_t n) {
      if (ClassifyPacket(d, n) == PacketKind::kDtls) client.transport->HandlePacket(d, n);
    };
    ice.b.packet_sink = [this](const uint8_t* d, size_t n) {
      if (ClassifyPacket(d, n) == PacketKind::kDtls) server.transport->HandlePacket(d, n);
    };
  }
  ~DtlsOverIce() {
    ice.a.transport->Close();
    ice.b.transport->Close();
  }
};

TEST(DtlsOverIceTest, HandshakeChecksFingerprintsBothWays) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  for (const bool wrong : {false, true}) {
    DtlsOverIce link;
    ASSERT_TRUE(link.server.transport->SetRemoteFingerprint(
        "sha-256", link.client.certificate->fingerprint_sha256()));
    ASSERT_TRUE(link.client.transport->SetRemoteFingerprint(
        "sha-256", wrong ? link.client.certificate->fingerprint_sha256()
                         : link.server.certificate->fingerprint_sha256()));
    link.ice.Start();
    ASSERT_TRUE(link.ice.WaitConnected(10s));
    ASSERT_TRUE(link.server.transport->Start(DtlsRole::kServer));
    ASSERT_TRUE(link.client.transport->Start(DtlsRole::kClient));
    if (wrong) {
      EXPECT_TRUE(link.client.WaitState(DtlsState::kFailed, 10s));
      EXPECT_FALSE(link.server.EverConnected());
      continue;
    }
    ASSERT_TRUE(link.client.WaitState(DtlsState::kConnected, 10s));
    ASSERT_TRUE(link.server.WaitState(DtlsState::kConnected, 10s));
    EXPECT_EQ(link.client.transport->srtp_keys().send_key,
              link.server.transport->srtp_keys().recv_key);
    const std::vector<uint8_t> hello = {9, 8, 7};
    ASSERT_TRUE(link.client.transport->SendData(hello.data(), hello.size()));
    EXPECT_TRUE(link.server.WaitData(hello, 5s));
  }
}

}  // namespace
}  // namespace lumeric::transport
