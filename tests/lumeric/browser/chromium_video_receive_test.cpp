// Chromium receives our video: one page decodes H.264 (42e01f, packetization mode 1), VP8, VP9 and
// AV1 tracks of a 1024x576 moving test pattern side by side (frames decoded keep rising, the size is
// right, the pixels show the pattern's colours, our sender reports arrive, and parameters set while
// sending take effect: scaled down, switched off and on); the scalability modes we make (temporal
// layers of VP8, VP9 and AV1, spatial layers of VP9) decode at the full size; then, through a relay that loses 5 % of the packets
// and delays them by 50 ms, an H.264 screen-content track keeps decoding with NACK and RTX at work,
// a PLI is answered by the next frame the encoder makes, and no 1 s window carries more than the
// encoding's max_bitrate + 10 %.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "chromium_link.h"
#include "description_steps.h"
#include "lumeric/pc/rtp_transceiver_impl.h"
#include "test_pattern_source.h"
#include "udp_relay.h"
#include "with_chromium.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPeer;
using velmora::e2e::stat_number;
using testing::TestPatternSource;
using testing::UdpRelay;
namespace json = boost::json;

constexpr int kWidth = 1024;
constexpr int kHeight = 576;

double Real(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? 0 : it->value().to_number<double>();
}

struct SentTrack {
  std::string codec;  // "H264", "VP8", ...
  scoped_refptr<TestPatternSource> source;
  scoped_refptr<RtpTransceiverInterface> transceiver;
  std::string mid;
};

class ChromiumVideoReceiveTest : public velmora::e2e::WithChromium<> {
 protected:
  void TearDown() override {
    for (auto& t : tracks) t.source->Stop();
    if (ours.pc) ours.pc->Close();
  }

  // A send-only transceiver whose only codec (with its RTX) is `codec`, over a pattern source.
  void AddTrack(const std::string& codec, const RtpEncodingParameters& encoding, int fps, bool screencast,
                bool noise = false) {
    SentTrack t;
    t.codec = codec;
    t.source = make_ref_counted<TestPatternSource>(kWidth, kHeight, fps, screencast, noise);
    auto track = ours.factory->CreateVideoTrack(t.source, "pattern-" + codec + "-" + std::to_string(tracks.size()));
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"pattern"};
    init.send_encodings = {encoding};
    auto added = ours.pc->AddTransceiver(track, init);
    ASSERT_TRUE(added.ok()) << added.error().message();
    t.transceiver = added.MoveValue();
    std::vector<RtpCodecCapability> preferred;
    std::optional<int> pt;
    for (const auto& c : ours.factory->GetRtpSenderCapabilities(MediaType::VIDEO).codecs) {
      if (c.name != codec || pt) continue;
      if (codec == "H264" && c.parameters.at("profile-level-id") != "42e01f") continue;
      preferred.push_back(c);
      pt = c.preferred_payload_type;
    }
    ASSERT_TRUE(pt) << codec;
    for (const auto& c : ours.factory->GetRtpSenderCapabilities(MediaType::VIDEO).codecs) {
      auto apt = c.parameters.find("apt");
      if (c.name == "rtx" && apt != c.parameters.end() && apt->second == std::to_string(*pt)) preferred.push_back(c);
    }
    ASSERT_TRUE(t.transceiver->SetCodecPreferences(preferred).ok());
    tracks.push_back(std::move(t));
  }

  // Ours offers, Chromium answers; candidates pass through the relay when there is one. With a start
  // bitrate, the offer is munged as the room session does: "x-google-start-bitrate" on the fmtp lines.
  void Connect(int start_bitrate_kbps = 0) {
    std::string error;
    std::string offer = testing::CreateDescription(*ours.pc, true, {}, &error);
    ASSERT_TRUE(error.empty()) << error;
    testing::AddH264StartBitrate(offer, start_bitrate_kbps);
    ASSERT_TRUE(testing::ApplyDescription(*ours.pc, SdpType::kOffer, offer, true).ok());
    const std::string answer = velmora::e2e::chromium_answer(*h, "chromium", offer);
    RTCError applied = testing::ApplyDescription(*ours.pc, SdpType::kAnswer, answer, false);
    ASSERT_TRUE(applied.ok()) << applied.message();
    for (auto& t : tracks) {
      ASSERT_TRUE(t.transceiver->mid());
      t.mid = *t.transceiver->mid();
      t.source->Start();
    }
    testing::CandidateRewrite rewrite_ours, rewrite_chromium;
    if (relay) {
      rewrite_ours = [this](const std::string& l) { return relay->CandidateFromA(l); };
      rewrite_chromium = [this](const std::string& l) { return relay->CandidateFromB(l); };
    }
    ASSERT_TRUE(testing::WaitConnectedWithChromium(ours, *h, "chromium", 20s, rewrite_ours, rewrite_chromium))
        << "not connected";
  }

  // Chromium's inbound-rtp record of the section, with the codec's mime type added.
  std::optional<json::object> Inbound(const std::string& mid) { return velmora::e2e::inbound_video(*h, "chromium", mid); }

  // Chromium's inbound-rtp record of the section once it decoded `frames` frames; none when it did not
  // by the deadline.
  std::optional<json::object> WaitForDecoded(const std::string& mid, int64_t frames,
                                             std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<json::object> s = Inbound(mid);
      if (s && stat_number(*s, "framesDecoded") >= frames) return s;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Waits until Chromium decoded ten frames of every track, of the codec sent and at the full size;
  // the frames each had decoded by then, by mid (a track that decoded nothing is missing and fails the test).
  std::map<std::string, int64_t> DecodedAtFullSize() {
    std::map<std::string, int64_t> first;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (const auto& t : tracks) {
      std::optional<json::object> s = WaitForDecoded(t.mid, 10, deadline);
      if (!s) {
        ADD_FAILURE() << t.codec << " decoded nothing";
        continue;
      }
      EXPECT_EQ(stat_number(*s, "frameWidth"), kWidth) << t.codec;
      EXPECT_EQ(stat_number(*s, "frameHeight"), kHeight) << t.codec;
      EXPECT_EQ(std::string(s->at("mime").as_string()), "video/" + t.codec);
      first[t.mid] = stat_number(*s, "framesDecoded");
    }
    return first;
  }

  // The mean colour of a 32x32 square around (x, y) of the received picture near the pattern's `want`.
  bool Near(const std::string& mid, int x, int y, testing::Rgb want) {
    return velmora::e2e::near(velmora::e2e::picture_square(*h, "chromium", mid, x, y).mean, {want.r, want.g, want.b}, 48);
  }

  // The received picture shows the pattern's red, blue and green quarters.
  void ExpectPatternColours(const SentTrack& t) {
    EXPECT_TRUE(Near(t.mid, kWidth / 4, kHeight / 4, testing::kPatternRed)) << t.codec;
    EXPECT_TRUE(Near(t.mid, 3 * kWidth / 4, kHeight / 4, testing::kPatternBlue)) << t.codec;
    EXPECT_TRUE(Near(t.mid, kWidth / 4, 3 * kHeight / 4, testing::kPatternGreen)) << t.codec;
  }

  RtpSenderImpl* Sender(const SentTrack& t) { return dynamic_cast<RtpSenderImpl*>(t.transceiver->sender().get()); }

  RecordingPeer ours;
  std::unique_ptr<UdpRelay> relay;
  std::vector<SentTrack> tracks;
};

TEST_F(ChromiumVideoReceiveTest, DecodesOurH264Vp8Vp9AndAv1) {
  RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = 1'500'000;
  for (const char* codec : {"H264", "VP8", "VP9", "AV1"}) AddTrack(codec, encoding, 30, false);
  Connect();
  if (HasFatalFailure()) return;

  std::map<std::string, int64_t> first = DecodedAtFullSize();
  if (first.size() != tracks.size()) return;
  std::this_thread::sleep_for(1s);
  for (const auto& t : tracks) {
    auto s = Inbound(t.mid);
    ASSERT_TRUE(s);
    EXPECT_GE(stat_number(*s, "framesDecoded"), first[t.mid] + 15) << t.codec << " stopped decoding";
    ExpectPatternColours(t);
    auto stats = Sender(t)->video_send_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->encoded_width, kWidth);
  }
  // Our sender reports reached Chromium: it shows what they said for every stream.
  const auto deadline_reports = std::chrono::steady_clock::now() + 5s;
  size_t reported = 0;
  while (std::chrono::steady_clock::now() < deadline_reports) {
    reported = 0;
    const auto remote = h->call("get_stats", {{"pc", "chromium"}, {"type", "remote-outbound-rtp"}});
    for (const auto& v : remote.as_array()) {
      const auto& s = v.as_object();
      reported += stat_number(s, "packetsSent") > 0 && stat_number(s, "bytesSent") > 0 && stat_number(s, "reportsSent") >= 1;
    }
    if (reported == tracks.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(reported, tracks.size()) << "streams with a sender report at Chromium";

  // Parameters set while sending: half the size, then the encoding off, then on again.
  const SentTrack& h264 = tracks.front();
  auto p = h264.transceiver->sender()->GetParameters();
  p.encodings[0].scale_resolution_down_by = 2.0;
  ASSERT_TRUE(h264.transceiver->sender()->SetParameters(p).ok());
  auto wait_for = [&](const std::function<bool(const json::object&)>& condition) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto s = Inbound(h264.mid);
      if (s && condition(*s)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for([](const json::object& s) { return stat_number(s, "frameWidth") == kWidth / 2; }))
      << "not scaled down";
  p = h264.transceiver->sender()->GetParameters();
  p.encodings[0].active = false;
  ASSERT_TRUE(h264.transceiver->sender()->SetParameters(p).ok());
  std::this_thread::sleep_for(300ms);  // what was on its way arrives
  const int64_t stopped_at = stat_number(*Inbound(h264.mid), "framesDecoded");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(stat_number(*Inbound(h264.mid), "framesDecoded"), stopped_at) << "an inactive encoding still sends";
  p = h264.transceiver->sender()->GetParameters();
  p.encodings[0].active = true;
  ASSERT_TRUE(h264.transceiver->sender()->SetParameters(p).ok());
  EXPECT_TRUE(wait_for([&](const json::object& s) { return stat_number(s, "framesDecoded") >= stopped_at + 10; }))
      << "not resumed";
}

// Scalability modes: temporal layers (VP9 and AV1 in L1T3, AV1 with the dependency descriptor, VP8 in
// L1T2) and VP9 spatial layers with temporal ones (L3T3, and L2T2_KEY) decode at the full size and rate, and VP8 keeps
// decoding once switched to L1T3 while sending.
TEST_F(ChromiumVideoReceiveTest, DecodesOurScalabilityModes) {
  const std::pair<const char*, const char*> modes[] = {
      {"VP9", "L1T3"}, {"AV1", "L1T3"}, {"VP9", "L3T3"}, {"VP9", "L2T2_KEY"}, {"VP8", "L1T2"}};
  for (const auto& [codec, mode] : modes) {
    RtpEncodingParameters encoding;
    encoding.max_bitrate_bps = 1'500'000;
    encoding.scalability_mode = mode;
    AddTrack(codec, encoding, 30, false);
  }
  Connect();
  if (HasFatalFailure()) return;
  std::map<std::string, int64_t> first = DecodedAtFullSize();
  if (first.size() != tracks.size()) return;
  std::this_thread::sleep_for(1s);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const SentTrack& t = tracks[i];
    auto s = Inbound(t.mid);
    ASSERT_TRUE(s);
    // Every layer is decoded: close to the 30 frames a second sent.
    EXPECT_GE(stat_number(*s, "framesDecoded"), first[t.mid] + 20) << t.codec << " decodes too few frames";
    ExpectPatternColours(t);
    auto stats = Sender(t)->video_send_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->scalability_mode, modes[i].second) << t.codec;
  }

  // A mode set while sending: VP8 goes from two temporal layers to three and Chromium keeps decoding.
  const SentTrack& vp8 = tracks.back();
  auto p = vp8.transceiver->sender()->GetParameters();
  p.encodings[0].scalability_mode = "L1T3";
  ASSERT_TRUE(vp8.transceiver->sender()->SetParameters(p).ok());
  p = vp8.transceiver->sender()->GetParameters();
  p.encodings[0].scalability_mode = "L2T3";  // spatial layers: not made by our encoders
  EXPECT_EQ(vp8.transceiver->sender()->SetParameters(p).type(), RTCErrorType::INVALID_MODIFICATION);
  const auto switch_deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < switch_deadline && Sender(vp8)->video_send_stats()->scalability_mode != "L1T3")
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Sender(vp8)->video_send_stats()->scalability_mode, "L1T3");
  const int64_t before = stat_number(*Inbound(vp8.mid), "framesDecoded");
  EXPECT_TRUE(WaitForDecoded(vp8.mid, before + 20, std::chrono::steady_clock::now() + 5s)) << "stopped after the switch";
}

TEST_F(ChromiumVideoReceiveTest, KeepsDecodingUnderLossAndDelay) {
  relay = std::make_unique<UdpRelay>(UdpRelay::Options{.loss = 0.05, .delay = 50ms, .seed = 7, .drop_first_frame = true});
  constexpr int kMaxBitrate = 1'000'000;
  RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = kMaxBitrate;
  encoding.max_framerate = 20;
  AddTrack("H264", encoding, 30, true, /*noise=*/true);
  Connect(kMaxBitrate / 1000);
  if (HasFatalFailure()) return;
  const SentTrack& t = tracks.front();

  // Every frame Chromium decodes for 8 s, with the time it left the decoder on the page's own clock
  // (read there as it comes, not by polling from here): the longest span between two decoded frames
  // is the worst freeze the viewer saw.
  h->call("read_counters", {{"pc", "chromium"}, {"mid", t.mid}});  // starts reading
  std::vector<double> decoded_at;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 8s) {
    std::this_thread::sleep_for(500ms);
    const json::value readings = h->call("read_counters", {{"pc", "chromium"}, {"mid", t.mid}});
    for (const auto& r : readings.as_array()) {
      decoded_at.push_back(r.as_object().at("at").to_number<double>());
    }
  }
  // From the first decoded frame (the first key frame is dropped on purpose) to the end of the 8 s.
  const double end_at = h->call("clock", {{"pc", "chromium"}}).at("now").to_number<double>();
  double worst_ms = 0;
  int long_gaps = 0;
  auto gap = [&](double ms) {
    worst_ms = std::max(worst_ms, ms);
    if (ms >= 500) ++long_gaps;
  };
  for (size_t i = 1; i < decoded_at.size(); ++i) gap(decoded_at[i] - decoded_at[i - 1]);
  if (!decoded_at.empty()) gap(end_at - decoded_at.back());
  const std::chrono::milliseconds worst{static_cast<int64_t>(worst_ms)};
  auto s = Inbound(t.mid);
  ASSERT_TRUE(s);
  auto stats = Sender(t)->video_send_stats();
  ASSERT_TRUE(stats);
  EXPECT_GE(stat_number(*s, "framesDecoded"), 8 * 15) << "too few frames decoded; " << stats->frames_encoded << " encoded";
  // A lost packet comes again after about one round trip (100 ms through the relay), a lost
  // retransmission after another: a few frame intervals at most. A packet whose requests or resends
  // are lost three times over (a few in a thousand lost packets) can freeze the picture for half a
  // second, once in a run. Without retransmissions Chromium waits for key frames and decoding stalls
  // for seconds.
  EXPECT_LT(worst.count(), 1000) << "a freeze of " << worst.count() << " ms";
  EXPECT_LE(long_gaps, 1) << long_gaps << " freezes of 500 ms or more";
  std::printf("longest time without a new decoded frame: %lld ms; %zu frames read; %lld freezes, %.3f s frozen\n",
              static_cast<long long>(worst.count()), decoded_at.size(), static_cast<long long>(stat_number(*s, "freezeCount")),
              Real(*s, "totalFreezesDuration"));
  EXPECT_GT(stat_number(*s, "nackCount"), 0);
  EXPECT_GE(stat_number(*s, "pliCount") + stat_number(*s, "firCount"), 1);
  if (stat_number(*s, "freezeCount") > 0) {
    EXPECT_LT(Real(*s, "totalFreezesDuration") / Real(*s, "freezeCount"), 0.5);
  }

  EXPECT_GT(stats->nacked_sequence_numbers, 0u);
  EXPECT_GT(stats->retransmitted_packets, 0u);
  // Chromium asks for a key frame: the first one never reached it.
  EXPECT_GE(stats->key_frame_requests, 1u);
  // Each request is answered by the next frame the encoder makes: at most the one frame that was
  // already being encoded when the request arrived goes out as a delta frame. Counted in frames, this
  // holds however slowly a busy machine encodes (the time printed below depends on that); at the 20
  // frames a second sent, the key frame is captured within two frame intervals (100 ms) of the
  // request, while an encoder that answers only once a second lets about 20 delta frames pass.
  ASSERT_FALSE(stats->key_frame_response_frames.empty());
  for (uint32_t frames : stats->key_frame_response_frames) {
    EXPECT_LE(frames, 1u) << frames << " delta frames encoded before the requested key frame";
  }
  std::printf("key frame after a PLI or FIR: %u delta frames, %lld us (first of %zu); nacked %u, retransmitted %u,"
              " dropped %llu\n",
              stats->key_frame_response_frames.front(),
              static_cast<long long>(stats->key_frame_response_us.empty() ? -1 : stats->key_frame_response_us.front()),
              stats->key_frame_response_frames.size(), stats->nacked_sequence_numbers, stats->retransmitted_packets,
              static_cast<unsigned long long>(relay->dropped()));

  // Every 1 s window of what we sent, retransmissions and headers included.
  const auto sent = relay->rtp_from_a();
  ASSERT_FALSE(sent.empty());
  size_t begin = 0;
  uint64_t bytes = 0, worst_bytes = 0;
  for (size_t end = 0; end < sent.size(); ++end) {
    bytes += sent[end].size;
    while (sent[end].at - sent[begin].at >= 1s) bytes -= sent[begin++].size;
    worst_bytes = std::max(worst_bytes, bytes);
  }
  std::printf("worst 1 s window: %llu bit/s (max_bitrate %d)\n", static_cast<unsigned long long>(worst_bytes * 8),
              kMaxBitrate);
  EXPECT_LE(worst_bytes * 8, kMaxBitrate * 11 / 10);
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

// H.264 screen content at a fixed 300 kbit/s (the encoding's max_bitrate on the open loopback): a
// 1024x576 picture with a quarter of noise that changes with every frame. The resolution stays, and
// quality gives way before the frame rate does: Chromium decodes 5 frames a second or more at the
// full size. The first key frame is dropped on the way, so Chromium asks for one; the whole key frame
// leaves within 300 ms of the request's arrival (on loopback, leaving is arriving).
TEST_F(ChromiumVideoReceiveTest, ScreenContentAtThreeHundredKilobitsKeepsFiveFramesASecond) {
  relay = std::make_unique<UdpRelay>(UdpRelay::Options{.drop_first_frame = true});
  constexpr int kTarget = 300'000;
  RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = kTarget;
  encoding.max_framerate = 20;
  AddTrack("H264", encoding, 20, /*screencast=*/true, /*noise=*/true);
  Connect();
  if (HasFatalFailure()) return;
  const SentTrack& t = tracks.front();
  ASSERT_TRUE(WaitForDecoded(t.mid, 1, std::chrono::steady_clock::now() + 10s)) << "nothing decoded";
  const auto first = Inbound(t.mid);
  ASSERT_TRUE(first);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const auto last = Inbound(t.mid);
  ASSERT_TRUE(last);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double fps = (stat_number(*last, "framesDecoded") - stat_number(*first, "framesDecoded")) / seconds;
  const auto stats = Sender(t)->video_send_stats();
  ASSERT_TRUE(stats);
  std::printf("%.1f frames a second decoded; %u encoded, %u dropped, %u key frames; target %lld, encoder %u;"
              " received %.0f kbit/s\n",
              fps, stats->frames_encoded, stats->frames_dropped, stats->key_frames_encoded,
              static_cast<long long>(stats->target_bps), stats->encoder_bitrate_bps,
              8.0 * (Real(*last, "bytesReceived") - Real(*first, "bytesReceived")) / seconds / 1000);
  EXPECT_GE(fps, 5.0);
  EXPECT_EQ(stat_number(*last, "frameWidth"), kWidth);
  EXPECT_EQ(stat_number(*last, "frameHeight"), kHeight);
  EXPECT_EQ(stats->target_bps, kTarget);

  ASSERT_GE(stats->key_frame_requests, 1u);
  ASSERT_FALSE(stats->key_frame_complete_us.empty());
  for (size_t i = 0; i < stats->key_frame_complete_us.size(); ++i) {
    std::printf("key frame %zu: first packet %lld us, last %lld us after the request\n", i,
                static_cast<long long>(stats->key_frame_response_us.at(i)),
                static_cast<long long>(stats->key_frame_complete_us[i]));
    EXPECT_LT(stats->key_frame_complete_us[i], 300'000) << i;
  }
  EXPECT_GE(stat_number(*last, "keyFramesDecoded"), 1);
  EXPECT_GE(stat_number(*last, "pliCount") + stat_number(*last, "firCount"), 1);
}

}  // namespace
}  // namespace lumeric
