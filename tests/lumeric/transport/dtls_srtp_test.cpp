/*
 * Tests DTLS over an in-memory link and SRTP with the keys its handshake exports. A pair of peers
 * swaps certificate fingerprints and runs the handshake, after which each side's sending key must
 * be the other's receiving key. The SRTP tests feed those keys, or random ones, to an outbound and
 * an inbound session and pass packets through both. Failure cases cover wrong, late and malformed
 * fingerprints, replayed and altered packets, and keys of the wrong length.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "dtls_peer.h"
#include "lumeric/transport/srtp_session.h"
#include "memory_link.h"

namespace lumeric::transport {
namespace {

using namespace std::chrono_literals;

// Two DTLS transports over an in-memory link; the link stops before the transports go.
struct DtlsPair {
  // Declared first so that it outlives the peers that send through it. End 0 belongs to the client
  // and end 1 to the server.
  MemoryLink link;
  DtlsPeer client{[this](const uint8_t* d, size_t n) { return link.Send(0, d, n); }};
  DtlsPeer server{[this](const uint8_t* d, size_t n) { return link.Send(1, d, n); }};

  DtlsPair() {
    link.SetReceiver(0, [this](const uint8_t* d, size_t n) { client.transport->HandlePacket(d, n); });
    link.SetReceiver(1, [this](const uint8_t* d, size_t n) { server.transport->HandlePacket(d, n); });
  }
  ~DtlsPair() { link.Stop(); }

  // An ASSERT in these helpers leaves only the helper, so the test carries on and fails at its
  // next wait.
  void ExchangeFingerprints() {
    ASSERT_TRUE(client.transport->SetRemoteFingerprint("sha-256",
                                                       server.certificate->fingerprint_sha256()));
    ASSERT_TRUE(server.transport->SetRemoteFingerprint("sha-256",
                                                       client.certificate->fingerprint_sha256()));
  }
  void Start() {
    ASSERT_TRUE(server.transport->Start(DtlsRole::kServer));
    ASSERT_TRUE(client.transport->Start(DtlsRole::kClient));
  }
};

TEST(CertificateTest, IsP256SelfSignedWithSha256Fingerprint) {
  auto a = Certificate::Generate();
  auto b = Certificate::Generate();
  ASSERT_TRUE(a && b);
  // A SHA-256 digest is 32 bytes: 64 hex digits and 31 colons between them make 95 characters.
  EXPECT_EQ(a->fingerprint_sha256().size(), 95u);
  EXPECT_EQ(a->fingerprint_sha256()[2], ':');
  EXPECT_NE(a->fingerprint_sha256(), b->fingerprint_sha256());
  // Computing the fingerprint again from the certificate must give the stored one.
  EXPECT_EQ(Certificate::FingerprintOf(a->x509()), a->fingerprint_sha256());
}

TEST(DtlsTransportTest, HandshakeExportsMirroredSrtpKeysAndCarriesData) {
  DtlsPair pair;
  pair.ExchangeFingerprints();
  // Lose the client's first hello: the retransmission timer must recover it.
  pair.link.DropNext(0, 1);
  pair.Start();
  ASSERT_TRUE(pair.client.WaitState(DtlsState::kConnected, 10s));
  ASSERT_TRUE(pair.server.WaitState(DtlsState::kConnected, 10s));

  const SrtpKeys c = pair.client.transport->srtp_keys();
  const SrtpKeys s = pair.server.transport->srtp_keys();
  // Both offer GCM first, and the server's order wins.
  EXPECT_EQ(c.profile, SrtpProfile::kAeadAes128Gcm);
  EXPECT_EQ(s.profile, c.profile);
  // AES-128-GCM takes a 16-byte key and a 12-byte salt, stored together as 28 bytes.
  EXPECT_EQ(c.send_key.size(), 28u);
  EXPECT_EQ(c.send_key, s.recv_key);
  EXPECT_EQ(c.recv_key, s.send_key);
  // The two directions must not share a key, or both sides would encrypt under the same key
  // stream.
  EXPECT_NE(c.send_key, c.recv_key);

  const std::vector<uint8_t> up(1100, 0x42);
  const std::vector<uint8_t> down = {1, 2, 3};
  EXPECT_TRUE(pair.client.transport->SendData(up.data(), up.size()));
  EXPECT_TRUE(pair.server.transport->SendData(down.data(), down.size()));
  EXPECT_TRUE(pair.server.WaitData(up, 5s));
  EXPECT_TRUE(pair.client.WaitData(down, 5s));

  pair.client.transport->Close();
  // The server did nothing itself; it learns of the close from the client over the link.
  EXPECT_TRUE(pair.server.WaitState(DtlsState::kClosed, 5s));
  EXPECT_FALSE(pair.client.transport->SendData(down.data(), down.size()));
}

TEST(DtlsTransportTest, WrongFingerprintFailsTheHandshake) {
  DtlsPair pair;
  ASSERT_TRUE(pair.server.transport->SetRemoteFingerprint("sha-256",
                                                          pair.client.certificate->fingerprint_sha256()));
  // The client expects some other certificate.
  ASSERT_TRUE(pair.client.transport->SetRemoteFingerprint(
      "sha-256", Certificate::Generate()->fingerprint_sha256()));
  pair.Start();
  EXPECT_TRUE(pair.client.WaitState(DtlsState::kFailed, 10s));
  // The history is searched, so even a brief connected state before the failure would be caught.
  EXPECT_FALSE(pair.client.EverConnected());
  EXPECT_FALSE(pair.server.EverConnected());
}

// A fingerprint may be signalled later than the handshake runs. The server then has to hold back
// its connected state until it can check the certificate, and the late value decides between
// connected and failed.
TEST(DtlsTransportTest, FingerprintArrivingAfterTheHandshakeDecides) {
  for (const bool matching : {true, false}) {
    DtlsPair pair;
    // Only the client gets its fingerprint now; the server's is withheld until after the
    // handshake.
    ASSERT_TRUE(pair.client.transport->SetRemoteFingerprint(
        "sha-256", pair.server.certificate->fingerprint_sha256()));
    pair.Start();
    ASSERT_TRUE(pair.client.WaitState(DtlsState::kConnected, 10s));
    std::this_thread::sleep_for(100ms);  // the server has its Finished by now
    EXPECT_FALSE(pair.server.EverConnected());
    const std::string fingerprint = matching ? pair.client.certificate->fingerprint_sha256()
                                             : Certificate::Generate()->fingerprint_sha256();
    // The upper-case name is deliberate: the algorithm has to be recognised in either case.
    ASSERT_TRUE(pair.server.transport->SetRemoteFingerprint("SHA-256", fingerprint));
    EXPECT_TRUE(pair.server.WaitState(matching ? DtlsState::kConnected : DtlsState::kFailed, 5s))
        << matching;
  }
}

TEST(DtlsTransportTest, RejectsMalformedFingerprints) {
  // Nothing is started here, so the send function is only a stub.
  DtlsPeer peer([](const uint8_t*, size_t) { return true; });
  const std::string good = peer.certificate->fingerprint_sha256();
  EXPECT_FALSE(peer.transport->SetRemoteFingerprint("sha-1", good));
  // Dropping the first byte and its colon leaves 92 of the 95 characters, so the length is wrong.
  // The next case keeps the length but puts in characters that are not hex digits.
  EXPECT_FALSE(peer.transport->SetRemoteFingerprint("sha-256", good.substr(3)));
  EXPECT_FALSE(peer.transport->SetRemoteFingerprint("sha-256", "zz" + good.substr(2)));
  EXPECT_FALSE(peer.transport->SetRemoteFingerprint("sha-256", ""));
  // The earlier refusals must not keep a good value from being accepted.
  EXPECT_TRUE(peer.transport->SetRemoteFingerprint("sha-256", good));
}

// Builds a 12-byte RTP header, version 2 with payload type 96, and a payload of the given size.
// The sequence number is big-endian, and payload bytes wrap at 256: index 37 gives 259, stored as
// 3.
std::vector<uint8_t> RtpPacket(uint16_t seq, size_t payload) {
  std::vector<uint8_t> p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x10, 0,
                            0x12, 0x34, 0x56, 0x78};
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(i * 7));
  return p;
}

// The length field counts 32-bit words less one, so these 8 bytes carry 1.
std::vector<uint8_t> RtcpReceiverReport() {
  // RR with no report blocks, SSRC 0x12345678
  return {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
}

// One direction: protect with the sender's key, unprotect with the receiver's copy.
void ExpectRoundTrip(SrtpProfile profile, const std::vector<uint8_t>& send_key,
                     const std::vector<uint8_t>& recv_key) {
  // One session per direction serves all the packets below, because the replay check depends on
  // what it has already seen.
  auto out = SrtpSession::Create(profile, send_key, SrtpSession::Direction::kOutbound);
  auto in = SrtpSession::Create(profile, recv_key, SrtpSession::Direction::kInbound);
  ASSERT_TRUE(out && in);
  for (uint16_t seq : {1, 2, 3}) {
    const auto plain = RtpPacket(seq, 200);
    auto packet = plain;
    ASSERT_TRUE(out->ProtectRtp(packet));
    EXPECT_GT(packet.size(), plain.size());
    // Compares the 28 bytes after the 12-byte header, which SRTP leaves readable, to show that the
    // payload was encrypted.
    EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 40),
              std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 40));
    // Unprotecting works in place, so the protected form has to be copied first to be offered
    // again.
    auto replay = packet;
    ASSERT_TRUE(in->UnprotectRtp(packet));
    EXPECT_EQ(packet, plain);
    EXPECT_FALSE(in->UnprotectRtp(replay));  // replayed
  }
  // Sequence number 9 has not been used, so the refusal comes from the altered byte and not from
  // the replay check. Index 20 lies inside the payload.
  auto tampered = RtpPacket(9, 50);
  ASSERT_TRUE(out->ProtectRtp(tampered));
  tampered[20] ^= 1;
  EXPECT_FALSE(in->UnprotectRtp(tampered));

  const auto plain_rtcp = RtcpReceiverReport();
  auto rtcp = plain_rtcp;
  ASSERT_TRUE(out->ProtectRtcp(rtcp));
  ASSERT_TRUE(in->UnprotectRtcp(rtcp));
  EXPECT_EQ(rtcp, plain_rtcp);
}

TEST(SrtpSessionTest, RoundTripsWithExportedKeysBothWays) {
  DtlsPair pair;
  pair.ExchangeFingerprints();
  pair.Start();
  ASSERT_TRUE(pair.client.WaitState(DtlsState::kConnected, 10s));
  ASSERT_TRUE(pair.server.WaitState(DtlsState::kConnected, 10s));
  const SrtpKeys c = pair.client.transport->srtp_keys();
  const SrtpKeys s = pair.server.transport->srtp_keys();
  ExpectRoundTrip(c.profile, c.send_key, s.recv_key);
  // The reverse direction uses the other pair of keys, so both exported keys of each side get
  // used.
  ExpectRoundTrip(s.profile, s.send_key, c.recv_key);
  // Keys of the other direction do not open the packets.
  auto out = SrtpSession::Create(c.profile, c.send_key, SrtpSession::Direction::kOutbound);
  // The client's own receiving key is the wrong one for what it sends: authentication must fail.
  auto wrong = SrtpSession::Create(c.profile, c.recv_key, SrtpSession::Direction::kInbound);
  auto packet = RtpPacket(1, 100);
  ASSERT_TRUE(out->ProtectRtp(packet));
  EXPECT_FALSE(wrong->UnprotectRtp(packet));
}

TEST(SrtpSessionTest, BothProfilesRoundTripAndCheckKeyLength) {
  // Both lengths are a 16-byte key plus salt: 14 bytes for the counter-mode profile, 12 for GCM.
  for (auto [profile, length] : {std::pair{SrtpProfile::kAes128CmSha1_80, 30u},
                                 std::pair{SrtpProfile::kAeadAes128Gcm, 28u}}) {
    std::vector<uint8_t> key(length);
    ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
    ExpectRoundTrip(profile, key, key);
    std::vector<uint8_t> short_key(length - 1);
    // A key one byte short must give no session at all, and so must the profile kNone below.
    EXPECT_EQ(SrtpSession::Create(profile, short_key, SrtpSession::Direction::kOutbound), nullptr);
  }
  EXPECT_EQ(SrtpSession::Create(SrtpProfile::kNone, {}, SrtpSession::Direction::kInbound), nullptr);
}

}  // namespace
}  // namespace lumeric::transport
