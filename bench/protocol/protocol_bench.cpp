// Encode and decode speed of our protocol code beside libprotobuf's generated C++ for the same
// messages: a JoinRequest carrying a 4 KB SDP offer and a DataPacket carrying a 15,000-byte user
// payload. Each side builds its record once; every iteration encodes into a fresh buffer, or
// decodes into a fresh record. The DataPacket is read as it is received, from the shared run the
// message arrived in, so its payload is a slice of that run (libprotobuf copies it into a string).
// Prints nanoseconds per operation (best of several rounds) and the ratio ours / libprotobuf (at
// most 1.0 means ours is at least as fast).
// Usage: protocol_bench [iterations per round, default 20000]. It first checks that both sides
// produce the same bytes, so the two are timed on the same work.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/data_packet_table.h"
#include "protocol/messages/field_reader.h"
#include "protocol/messages/join_request.h"
#include "protocol/messages/join_request_table.h"
#include "velmora.pb.h"

namespace {

namespace vp = velmora_protocol;

template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

template <class Fn>
double ns_per_op(Fn&& fn, int iterations) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) fn();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() / iterations);
  }
  return best;
}

std::string sdp_offer(size_t size) {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const char* lines[] = {
      "a=group:BUNDLE 0 1\r\n",
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102\r\n",
      "c=IN IP4 0.0.0.0\r\n",
      "a=rtcp:9 IN IP4 0.0.0.0\r\n",
      "a=ice-ufrag:Kq3b\r\n",
      "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64\r\n",
      "a=setup:actpass\r\n",
      "a=mid:0\r\n",
      "a=rtpmap:96 H264/90000\r\n",
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
      "a=rtcp-fb:96 nack pli\r\n",
      "a=ssrc:1001 cname:dide-vovezo\r\n"};
  for (size_t i = 0; sdp.size() < size; ++i) sdp += lines[i % std::size(lines)];
  sdp.resize(size);
  return sdp;
}

struct Row {
  const char* what;
  double ours;
  double reference;
};

void print(const Row& r) {
  std::printf("%-34s ours %9.1f ns   libprotobuf %9.1f ns   ratio %.3f\n", r.what, r.ours, r.reference,
              r.ours / r.reference);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string sdp = sdp_offer(4096);
  const std::string payload(15000, '\x5a');

  // JoinRequest with a 4 KB offer, as the signal client builds it.
  vp::JoinRequest join;
  join.client_info = vp::ClientInfo{};
  join.client_info->sdk = 11;
  join.client_info->version = "0.4.2";
  join.client_info->protocol = 17;
  join.client_info->os = "Windows";
  join.client_info->os_version = "10.0.22631";
  join.client_info->device_model = "Desktop";
  join.client_info->client_protocol = 2;
  join.client_info->capabilities = {1, 2};
  join.connection_settings = vp::ConnectionSettings{true, false};
  join.publisher_offer = vp::SessionDescription{"offer", sdp, 1, {}};

  velmora::JoinRequest pb_join;
  auto* ci = pb_join.mutable_client_info();
  ci->set_sdk(11);
  ci->set_version("0.4.2");
  ci->set_protocol(17);
  ci->set_os("Windows");
  ci->set_os_version("10.0.22631");
  ci->set_device_model("Desktop");
  ci->set_client_protocol(2);
  ci->add_capabilities(velmora::CAP_PACKET_TRAILER);
  ci->add_capabilities(velmora::CAP_COMPRESSION_DEFLATE_RAW);
  pb_join.mutable_connection_settings()->set_auto_subscribe(true);
  auto* offer = pb_join.mutable_publisher_offer();
  offer->set_type("offer");
  offer->set_sdp(sdp);
  offer->set_id(1);

  // DataPacket with a 15,000-byte user payload.
  vp::DataPacket packet;
  packet.kind = 0;
  vp::UserPacket user;
  user.payload = std::vector<uint8_t>(payload.begin(), payload.end());
  user.topic = "desktop";
  user.participant_identity = "publisher";
  packet.value = vp::data_packet::User{std::move(user)};
  packet.participant_identity = "publisher";
  packet.sequence = 42;
  packet.participant_sid = "PA_abcdef123456";

  velmora::DataPacket pb_packet;
  auto* pb_user = pb_packet.mutable_user();
  pb_user->set_payload(payload);
  pb_user->set_topic("desktop");
  pb_user->set_participant_identity("publisher");
  pb_packet.set_participant_identity("publisher");
  pb_packet.set_sequence(42);
  pb_packet.set_participant_sid("PA_abcdef123456");

  const vp::Buffer join_bytes = vp::encode_to_vec(join);
  const vp::Buffer packet_bytes = vp::encode_to_vec(packet);
  if (join_bytes.size() != pb_join.ByteSizeLong() || packet_bytes.size() != pb_packet.ByteSizeLong() ||
      std::string(join_bytes.begin(), join_bytes.end()) != pb_join.SerializeAsString() ||
      std::string(packet_bytes.begin(), packet_bytes.end()) != pb_packet.SerializeAsString()) {
    std::fprintf(stderr, "the two encodings differ; the comparison would be meaningless\n");
    return 1;
  }
  // A received data-channel message arrives in a shared run, which the decoded payload slices.
  const vp::SharedBytes packet_unit(packet_bytes);
  const std::string join_wire(join_bytes.begin(), join_bytes.end());
  const std::string packet_wire(packet_bytes.begin(), packet_bytes.end());

  const Row rows[] = {
      {"encode JoinRequest (4 KB SDP)", ns_per_op([&] { keep(vp::encode_to_vec(join)); }, iterations),
       ns_per_op([&] { keep(pb_join.SerializeAsString()); }, iterations)},
      {"decode JoinRequest (4 KB SDP)",
       ns_per_op([&] { keep(vp::table::decode_of<vp::JoinRequest>(join_bytes.data(), join_bytes.size())); },
                 iterations),
       ns_per_op(
           [&] {
             velmora::JoinRequest m;
             if (!m.ParseFromString(join_wire)) std::abort();
             keep(m);
           },
           iterations)},
      {"encode DataPacket (15,000 B payload)",
       ns_per_op([&] { keep(vp::encode_to_vec(packet)); }, iterations),
       ns_per_op([&] { keep(pb_packet.SerializeAsString()); }, iterations)},
      {"decode DataPacket (15,000 B payload)",
       ns_per_op([&] { keep(vp::table::decode_of<vp::DataPacket>(packet_unit)); }, iterations),
       ns_per_op(
           [&] {
             velmora::DataPacket m;
             if (!m.ParseFromString(packet_wire)) std::abort();
             keep(m);
           },
           iterations)},
  };
  bool all_within = true;
  for (const Row& r : rows) {
    print(r);
    all_within = all_within && r.ours <= r.reference;
  }
  std::printf("%s\n",
              all_within ? "ours at least as fast in every case" : "ours slower in at least one case");
  return 0;
}
