/*
 * Runs tables of inputs through the ICE server URL parser and the packet classifier and compares
 * what comes back. No transport or thread is needed, as each row is one direct call, and the row's
 * input is streamed into the failure message so that a bad row can be found.
 */
#include <gtest/gtest.h>

#include "lumeric/transport/ice_transport.h"
#include "lumeric/transport/packet_demux.h"

namespace lumeric::transport {
namespace {

// Rows without a port pin the defaults: 3478 for stun and turn, 5349 for turns. turns also implies
// tcp when no transport is given, and the brackets of an IPv6 host are stripped, so [::1]:3479
// gives host ::1 and port 3479.
TEST(IceServerUrlTest, ParsesSchemesPortsAndTransport) {
  using S = IceServerUrl::Scheme;
  struct Case {
    const char* url;
    S scheme;
    const char* host;
    uint16_t port;
    bool tcp;
  } cases[] = {
      {"stun:stun.example.org", S::kStun, "stun.example.org", 3478, false},
      {"stun:127.0.0.1:19302", S::kStun, "127.0.0.1", 19302, false},
      {"turn:turn.example.org?transport=udp", S::kTurn, "turn.example.org", 3478, false},
      {"turn:turn.example.org:443?transport=tcp", S::kTurn, "turn.example.org", 443, true},
      {"turns:turn.example.org", S::kTurns, "turn.example.org", 5349, true},
      {"turns:turn.example.org:443?transport=tcp", S::kTurns, "turn.example.org", 443, true},
      {"turn:[::1]:3479", S::kTurn, "::1", 3479, false},
  };
  for (const Case& c : cases) {
    IceServerUrl parsed;
    ASSERT_TRUE(ParseIceServerUrl(c.url, &parsed)) << c.url;
    EXPECT_EQ(parsed.scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.tcp, c.tcp) << c.url;
  }
}

// Port 0 and 70000 fall outside the usable 16-bit range. A transport parameter is refused on stun
// altogether, and on turns when it asks for udp.
TEST(IceServerUrlTest, RejectsMalformedUrls) {
  for (const char* url : {"", "stun", "http://x", "stun:", "stun:host:0", "stun:host:70000",
                          "stun:host:12ab", "stun:host?transport=udp", "turn:host?transport=sctp",
                          "turns:host?transport=udp", "stun://host", "turn:[::1", "turn:a b"}) {
    IceServerUrl parsed;
    EXPECT_FALSE(ParseIceServerUrl(url, &parsed)) << url;
  }
}

// Rows sit on both sides of range edges, such as 3 and 4, 63 and 64, 79 and 80, 191 and 192. From
// 128 to 191 the second byte decides: 200 and 206 give RTCP, while 96, 111 and 224 give RTP.
TEST(PacketDemuxTest, ClassifiesByFirstByte) {
  struct Case {
    uint8_t first;
    uint8_t second;
    PacketKind kind;
  } cases[] = {
      {0, 1, PacketKind::kStun},       {3, 0, PacketKind::kStun},
      {4, 0, PacketKind::kUnknown},    {16, 0, PacketKind::kZrtp},
      {20, 0, PacketKind::kDtls},      {22, 254, PacketKind::kDtls},
      {63, 0, PacketKind::kDtls},      {64, 0, PacketKind::kTurnChannel},
      {79, 0, PacketKind::kTurnChannel}, {80, 0, PacketKind::kUnknown},
      {128, 96, PacketKind::kRtp},     {128, 224, PacketKind::kRtp},
      {129, 200, PacketKind::kRtcp},   {129, 206, PacketKind::kRtcp},
      {191, 111, PacketKind::kRtp},    {192, 0, PacketKind::kUnknown},
  };
  for (const Case& c : cases) {
    const uint8_t packet[] = {c.first, c.second, 0, 0};
    EXPECT_EQ(ClassifyPacket(packet, sizeof(packet)), c.kind) << int(c.first) << "/" << int(c.second);
  }
  // The length has to be checked before the first byte is read, as the pointer here is null.
  EXPECT_EQ(ClassifyPacket(nullptr, 0), PacketKind::kUnknown);
}

}  // namespace
}  // namespace lumeric::transport
