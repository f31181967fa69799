#include "lumeric/media/jitter_buffer.h"
#include "lumeric/rtp/h264_packetizer.h"
#include "lumeric/rtp/nack_tracker.h"
#include "lumeric/rtp/packet_buffer.h"
#include "lumeric/rtp/rtcp_feedback.h"
#include "lumeric/rtp/vpx_packetizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace lumeric {
namespace {

TEST(SequenceUnwrapper, FollowsWrapsBothWays) {
  SequenceUnwrapper u;
  EXPECT_EQ(u.Unwrap(65534), 65534);
  EXPECT_EQ(u.Unwrap(1), 65537);
  EXPECT_EQ(u.Unwrap(65535), 65535);  // a late one, before the wrap
  EXPECT_EQ(u.Unwrap(2), 65538);
  SequenceUnwrapper t(32);
  EXPECT_EQ(t.Unwrap(0xFFFFFF00u), 0xFFFFFF00LL);
  EXPECT_EQ(t.Unwrap(0x100u), 0x100000100LL);
}

// Frames of VP8 packets: `count` frames of `packets` packets each, from sequence number `seq`.
struct Stream {
  std::vector<PacketBuffer::Packet> packets;
  Stream(int count, int per_frame, int64_t seq = 100) {
    for (int f = 0; f < count; ++f) {
      std::vector<uint8_t> frame(static_cast<size_t>(per_frame) * 96 - 10, static_cast<uint8_t>(f));
      frame[0] = f == 0 ? 0x10 : 0x11;  // key, then delta
      auto payloads = PacketizeVp8(frame, 100, static_cast<uint16_t>(f), false);
      EXPECT_EQ(payloads.size(), static_cast<size_t>(per_frame));
      for (size_t i = 0; i < payloads.size(); ++i) {
        PacketBuffer::Packet p;
        p.seq = seq++;
        p.timestamp = 3000u * static_cast<uint32_t>(f);
        p.marker = i + 1 == payloads.size();
        p.payload = *DepacketizeVp8(payloads[i]);
        packets.push_back(std::move(p));
      }
    }
  }
};

// In any order, each frame comes out once, whole, when its last missing packet arrives.
TEST(PacketBuffer, AssemblesFramesWhateverTheOrder) {
  Stream s(4, 3);
  std::vector<size_t> order = {2, 0, 1, 5, 4, 11, 10, 9, 3, 8, 7, 6};
  PacketBuffer buffer(VideoCodecType::kVP8);
  std::vector<AssembledFrame> frames;
  std::vector<size_t> completed_at;
  for (size_t k = 0; k < order.size(); ++k) {
    auto r = buffer.Insert(s.packets[order[k]]);
    EXPECT_FALSE(r.key_frame_needed);
    for (auto& f : r.frames) {
      frames.push_back(std::move(f));
      completed_at.push_back(k);
    }
  }
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(completed_at, (std::vector<size_t>{2, 7, 8, 11})) << "a VP8 frame's first packet says so";
  std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.first_seq < b.first_seq; });
  for (int f = 0; f < 4; ++f) {
    EXPECT_EQ(frames[f].first_seq, 100 + 3 * f);
    EXPECT_EQ(frames[f].last_seq, 102 + 3 * f);
    EXPECT_EQ(frames[f].key_frame, f == 0);
    EXPECT_EQ(frames[f].data.size(), 278u);
    EXPECT_EQ(frames[f].data[5], f);
  }
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.Insert(s.packets[4]).frames.empty()) << "a duplicate makes no second frame";
}

// Where the payload does not tell the start (H.264 deltas), the previous packet's timestamp does, and
// padding before a frame counts as its predecessor.
TEST(PacketBuffer, FindsTheStartFromThePacketBefore) {
  std::vector<uint8_t> slice = {0, 0, 0, 1, 0x41, 0x9a};
  slice.resize(2500, 7);
  auto payloads = PacketizeH264(slice, 1000);
  ASSERT_EQ(payloads.size(), 3u);
  PacketBuffer buffer(VideoCodecType::kH264);
  auto packet = [&](int64_t seq, uint32_t ts, size_t i) {
    PacketBuffer::Packet p;
    p.seq = seq;
    p.timestamp = ts;
    p.marker = i == 2;
    p.payload = *DepacketizeH264(payloads[i]);
    return p;
  };
  EXPECT_TRUE(buffer.Insert(packet(11, 2, 1)).frames.empty());
  EXPECT_TRUE(buffer.Insert(packet(12, 2, 2)).frames.empty());
  EXPECT_TRUE(buffer.Insert(packet(10, 2, 0)).frames.empty()) << "nothing says 10 starts it";
  auto r = buffer.InsertPadding(9);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].first_seq, 10);
  EXPECT_EQ(r.frames[0].data, slice);
  // The next frame: its predecessor's timestamp (remembered after the frame left) tells.
  EXPECT_EQ(buffer.Insert(packet(14, 5, 1)).frames.size(), 0u);
  EXPECT_EQ(buffer.Insert(packet(15, 5, 2)).frames.size(), 0u);
  EXPECT_EQ(buffer.Insert(packet(13, 5, 0)).frames.size(), 1u);
}

TEST(PacketBuffer, OverflowDropsEverythingAndAsksForAKeyFrame) {
  Stream s(1, 6);
  PacketBuffer buffer(VideoCodecType::kVP8, 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(buffer.Insert(s.packets[i]).key_frame_needed);
  auto r = buffer.Insert(s.packets[5]);
  EXPECT_TRUE(r.key_frame_needed);
  EXPECT_EQ(buffer.size(), 1u);
}

// Gaps are asked for at once, then again every half of a little over a round trip (a sender resends
// again after a round trip: the repeat between makes good a lost request sooner) until the requests
// run out.
TEST(NackTracker, AsksAgainEveryHalfOfTheSendersWaitUntilItGivesUp) {
  NackTracker::Config config;
  config.max_tries = 3;
  NackTracker nack(config);
  nack.set_rtt_ms(100);  // requests of a packet 58 ms apart: two of them are 100 ms + 10 % + 5 ms
  EXPECT_TRUE(nack.OnPacket(10, false, 0).empty());
  EXPECT_EQ(nack.OnPacket(14, false, 0), (std::vector<int64_t>{11, 12, 13}));
  EXPECT_TRUE(nack.Process(57).empty());
  EXPECT_TRUE(nack.OnPacket(12, true, 57).empty());
  EXPECT_EQ(nack.Process(58), (std::vector<int64_t>{11, 13}));
  EXPECT_TRUE(nack.OnPacket(13, false, 60).empty()) << "late, not a retransmission";
  EXPECT_EQ(nack.rtt_ms(), 100);
  EXPECT_EQ(nack.Process(116), (std::vector<int64_t>{11}));
  EXPECT_FALSE(nack.TakeKeyFrameNeeded());
  EXPECT_TRUE(nack.Process(174).empty());
  EXPECT_TRUE(nack.TakeKeyFrameNeeded()) << "11 was given up after three requests";
  EXPECT_EQ(nack.missing(), 0u);
  EXPECT_EQ(nack.requests_sent(), 6u);

  EXPECT_EQ(nack.OnPacket(20, false, 400).size(), 5u);
  nack.ClearBefore(18);
  EXPECT_EQ(nack.missing(), 2u);
}

// A retransmission is timed from the first request of its packet: the sender refuses the repeats
// within its round trip, so the answer is to the first (timed from the last it would read short).
TEST(NackTracker, TheRoundTripIsTimedFromTheFirstRequest) {
  NackTracker nack;
  nack.set_rtt_ms(100);
  nack.OnPacket(10, false, 0);
  EXPECT_EQ(nack.OnPacket(12, false, 0), (std::vector<int64_t>{11}));
  EXPECT_EQ(nack.Process(58), (std::vector<int64_t>{11}));
  EXPECT_TRUE(nack.OnPacket(11, true, 130).empty());  // 130 ms after the first request, 72 after the second
  EXPECT_EQ(nack.rtt_ms(), 130);
}

// A sender also resends packets of its own accord (as padding), and a copy of a lost packet sent
// before our request reached it comes sooner than any answer could; an answer to a repeat, the first
// request lost, comes later. Neither may move the round trip: read short, the next request of a
// packet whose answer was lost comes before the sender will resend it, and is refused. A real change
// of the round trip is still followed, also to one longer than the requests' interval.
TEST(NackTracker, TheRoundTripIsNotMovedByEarlyCopiesOrLateAnswers) {
  NackTracker nack;
  int64_t seq = 0, now = 0;
  nack.OnPacket(seq, false, now);
  // Each time one packet is lost and asked for, and its copy comes `after` ms after the first request.
  auto lose_and_resend = [&](int64_t after) {
    EXPECT_EQ(nack.OnPacket(seq + 2, false, now), (std::vector<int64_t>{seq + 1}));
    for (int64_t t = now + 10; t < now + after; t += 10) nack.Process(t);
    EXPECT_TRUE(nack.OnPacket(seq + 1, true, now + after).empty());
    seq += 2;
    now += 1000;
  };
  // The answers come a round trip (100 ms) after the request; a third are early copies or late answers.
  for (int64_t after : {100, 40, 101, 100, 160, 102, 100, 20, 101, 100, 85, 100}) lose_and_resend(after);
  EXPECT_EQ(nack.rtt_ms(), 100);
  // A packet whose answer is lost is asked for again by the second repeat, past the sender's wait.
  EXPECT_EQ(nack.OnPacket(seq + 2, false, now), (std::vector<int64_t>{seq + 1}));
  EXPECT_TRUE(nack.Process(now + 57).empty());
  EXPECT_EQ(nack.Process(now + 58), (std::vector<int64_t>{seq + 1}));
  EXPECT_EQ(nack.Process(now + 116), (std::vector<int64_t>{seq + 1}));
  nack.OnPacket(seq + 1, false, now + 120);
  seq += 2;
  now += 1000;

  for (int i = 0; i < 5; ++i) lose_and_resend(200);
  EXPECT_EQ(nack.rtt_ms(), 200);
}

TEST(NackTracker, TooManyMissingAtOnceNeedAKeyFrame) {
  NackTracker::Config config;
  config.max_missing = 50;
  NackTracker nack(config);
  nack.OnPacket(0, false, 0);
  EXPECT_TRUE(nack.OnPacket(100, false, 0).empty());
  EXPECT_TRUE(nack.TakeKeyFrameNeeded());
  EXPECT_EQ(nack.missing(), 0u);
}

AssembledFrame Frame(int64_t first, int64_t last, uint32_t ts, bool key) {
  AssembledFrame f;
  f.first_seq = first;
  f.last_seq = last;
  f.rtp_timestamp = ts;
  f.key_frame = key;
  return f;
}

TEST(JitterBuffer, ReadsThePlayoutDelayExtension) {
  EXPECT_EQ(ParsePlayoutDelayExtension({0x00, 0x10, 0x14})->max_ms, 200);
  EXPECT_EQ(ParsePlayoutDelayExtension({0x00, 0x10, 0x14})->min_ms, 10);
  EXPECT_FALSE(ParsePlayoutDelayExtension({0x01, 0x00, 0x00}));  // min above max
}

// With the zero playout delay every decodable frame goes at once; nothing before a key frame; a gap
// waits for its frame until the wait ends, then a key frame is needed.
TEST(JitterBuffer, ZeroDelayDecodesAtOnceAndGivesUpGapsAfterTheWait) {
  JitterBuffer buffer({PlayoutDelay{0, 0}});
  buffer.set_max_wait_ms(200);
  buffer.Insert(Frame(1, 2, 0, false), 0);
  auto n = buffer.Pop(0);
  EXPECT_FALSE(n.frame);
  EXPECT_TRUE(n.key_frame_needed);
  buffer.Insert(Frame(3, 5, 3000, true), 10);
  n = buffer.Pop(10);
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->first_seq, 3);
  EXPECT_EQ(n.render_time_ms, 10);
  buffer.Insert(Frame(8, 8, 9000, false), 20);  // 6-7 missing
  n = buffer.Pop(20);
  EXPECT_FALSE(n.frame);
  EXPECT_EQ(n.wake_at_ms, 220);
  buffer.Insert(Frame(6, 7, 6000, false), 100);  // the retransmission fills it
  EXPECT_EQ(buffer.Pop(100).frame->first_seq, 6);
  EXPECT_EQ(buffer.Pop(100).frame->first_seq, 8);
  buffer.Insert(Frame(12, 12, 15000, false), 120);
  EXPECT_FALSE(buffer.Pop(120).frame);
  n = buffer.Pop(320);
  EXPECT_FALSE(n.frame);
  EXPECT_TRUE(n.key_frame_needed);
  EXPECT_TRUE(buffer.waiting_for_key());
  buffer.Insert(Frame(20, 22, 21000, true), 330);
  EXPECT_EQ(buffer.Pop(330).frame->first_seq, 20);
}

// While a key frame is awaited, a frame that follows it and came whole first (the key frame's lost
// packets being resent) is held and decoded once the key frame is.
TEST(JitterBuffer, AFrameAfterAnIncompleteKeyFrameWaitsForIt) {
  JitterBuffer buffer({PlayoutDelay{0, 0}});
  buffer.set_max_wait_ms(200);
  buffer.Insert(Frame(4, 4, 3000, false), 0);  // 1-3, the key frame, not yet complete
  auto n = buffer.Pop(0);
  EXPECT_FALSE(n.frame);
  EXPECT_TRUE(n.key_frame_needed);
  buffer.Insert(Frame(5, 6, 6000, false), 50);
  EXPECT_FALSE(buffer.Pop(50).frame);
  buffer.Insert(Frame(1, 3, 0, true), 100);
  n = buffer.Pop(100);
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->first_seq, 1);
  n = buffer.Pop(100);
  ASSERT_TRUE(n.frame) << "the frame after the key frame was dropped";
  EXPECT_EQ(n.frame->first_seq, 4);
  EXPECT_FALSE(n.key_frame_needed);
  ASSERT_TRUE((n = buffer.Pop(100)).frame);
  EXPECT_EQ(n.frame->first_seq, 5);
}

// A gap whose wait is over asks for a key frame, again at each look while none comes, but keeps the
// frames after it: the missing frame, resent after its requests or their answers were lost, still
// fills the gap, and decoding goes on without waiting for the key frame.
TEST(JitterBuffer, AGapPastItsWaitAsksForAKeyFrameAndStillTakesTheMissingFrame) {
  JitterBuffer buffer({PlayoutDelay{0, 0}});
  buffer.set_max_wait_ms(200);
  buffer.Insert(Frame(1, 1, 0, true), 0);
  ASSERT_TRUE(buffer.Pop(0).frame);
  buffer.Insert(Frame(3, 3, 6000, false), 100);  // 2 missing
  EXPECT_FALSE(buffer.Pop(100).frame);
  buffer.Insert(Frame(4, 4, 9000, false), 150);
  for (int64_t now : {300, 350}) {
    auto n = buffer.Pop(now);
    EXPECT_FALSE(n.frame);
    EXPECT_TRUE(n.key_frame_needed) << now;
    EXPECT_TRUE(buffer.waiting_for_key());
  }
  buffer.Insert(Frame(2, 2, 3000, false), 400);
  for (int64_t first : {2, 3, 4}) {
    auto n = buffer.Pop(400);
    ASSERT_TRUE(n.frame) << "frame " << first << " was dropped";
    EXPECT_EQ(n.frame->first_seq, first);
    EXPECT_FALSE(n.key_frame_needed);
  }
  EXPECT_FALSE(buffer.waiting_for_key());
  // The key frame asked for comes afterwards and is decoded in its turn.
  buffer.Insert(Frame(5, 6, 12000, true), 450);
  EXPECT_EQ(buffer.Pop(450).frame->first_seq, 5);
}

// A frame whose references were all decoded goes at once past a gap, dropping the frames before it;
// one whose reference is missing waits like any gap.
TEST(JitterBuffer, FramesGoByTheirReferencesPastGaps) {
  JitterBuffer buffer({PlayoutDelay{0, 0}});
  buffer.set_max_wait_ms(200);
  auto with = [](AssembledFrame f, int64_t id, std::optional<std::vector<int64_t>> refs) {
    f.ids = {id};
    f.references = std::move(refs);
    return f;
  };
  buffer.Insert(with(Frame(1, 2, 0, true), 10, std::vector<int64_t>{}), 0);
  ASSERT_TRUE(buffer.Pop(0).frame);
  buffer.Insert(with(Frame(5, 5, 6000, false), 12, std::nullopt), 10);  // 3-4 (frame 11) missing
  buffer.Insert(with(Frame(6, 6, 9000, false), 13, std::vector<int64_t>{10}), 10);
  auto n = buffer.Pop(10);
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->first_seq, 6) << "frame 12 cannot be told decodable and is dropped";
  EXPECT_FALSE(n.key_frame_needed);
  buffer.Insert(with(Frame(9, 9, 15000, false), 15, std::vector<int64_t>{14}), 20);  // 14 missing
  n = buffer.Pop(20);
  EXPECT_FALSE(n.frame);
  EXPECT_EQ(n.wake_at_ms, 220);
  buffer.Insert(with(Frame(7, 8, 12000, false), 14, std::vector<int64_t>{13}), 30);
  EXPECT_EQ(buffer.Pop(30).frame->first_seq, 7);
  EXPECT_EQ(buffer.Pop(30).frame->first_seq, 9);
}

// Without a forced delay frames play at their media time plus the jitter seen.
TEST(JitterBuffer, HoldsFramesForTheJitter) {
  JitterBuffer buffer({});
  buffer.Insert(Frame(1, 1, 0, true), 1000);
  EXPECT_TRUE(buffer.Pop(1000).frame);
  buffer.Insert(Frame(2, 2, 90 * 33, false), 1033 + 40);  // 40 ms late
  EXPECT_NEAR(buffer.target_delay_ms(), 40, 1);
  buffer.Insert(Frame(3, 3, 90 * 66, false), 1066 + 1);
  auto n = buffer.Pop(1073);
  EXPECT_TRUE(n.frame) << "frame 2 was due at 1033 + 40";
  n = buffer.Pop(1073);
  EXPECT_FALSE(n.frame);
  ASSERT_TRUE(n.wake_at_ms);
  EXPECT_NEAR(*n.wake_at_ms, 1066 + 40, 2);
  buffer.SetPlayoutDelay({0, 10});
  EXPECT_EQ(buffer.target_delay_ms(), 10) << "the sender's maximum";
}

TEST(RtcpFeedback, WritesWhatTheReaderReads) {
  std::vector<uint8_t> compound = BuildReceiverReport(7, {{0x11, 12, -3, 70000, 9, 0xABCD, 655}});
  const auto nack = BuildNack(7, 0x22, {65534, 65535, 0, 5, 40});
  const auto pli = BuildPli(7, 0x33);
  const auto fir = BuildFir(7, 0x44, 9);
  for (const auto* p : {&nack, &pli, &fir}) compound.insert(compound.end(), p->begin(), p->end());
  TransportFeedbackInput in;
  in.sender_ssrc = 7;
  in.media_ssrc = 0x55;
  in.base_sequence = 65530;
  in.feedback_count = 3;
  const int64_t t0 = 1'000'000'123;
  in.arrivals_us = {t0, t0 + 1000, std::nullopt, t0 + 900, t0 + 200'000, std::nullopt};
  for (int i = 0; i < 20; ++i) in.arrivals_us.push_back(t0 + 200'000 + i * 250);
  in.arrivals_us.push_back(std::nullopt);
  size_t covered = 0;
  const auto twcc = BuildTransportFeedback(in, &covered);
  EXPECT_EQ(covered, in.arrivals_us.size() - 1) << "a trailing loss is left for the next message";
  EXPECT_EQ(twcc.size() % 4, 0u);
  compound.insert(compound.end(), twcc.begin(), twcc.end());

  const RtcpReceived r = ParseRtcp(compound);
  ASSERT_EQ(r.report_blocks.size(), 1u);
  EXPECT_EQ(r.report_blocks[0].cumulative_lost, -3);
  EXPECT_EQ(r.report_blocks[0].extended_highest_sequence, 70000u);
  EXPECT_EQ(r.report_blocks[0].last_sr, 0xABCDu);
  ASSERT_EQ(r.nacks.size(), 1u);
  EXPECT_EQ(r.nacks[0].sequence_numbers, (std::vector<uint16_t>{65534, 65535, 0, 5, 40}));
  EXPECT_EQ(r.pli_ssrcs, std::vector<uint32_t>{0x33});
  ASSERT_EQ(r.firs.size(), 1u);
  EXPECT_EQ(r.firs[0].ssrc, 0x44u);
  EXPECT_EQ(r.firs[0].sequence, 9);
  ASSERT_EQ(r.transport_feedback.size(), 1u);
  const TransportFeedback& fb = r.transport_feedback[0];
  EXPECT_EQ(fb.base_sequence, 65530);
  EXPECT_EQ(fb.feedback_count, 3);
  ASSERT_EQ(fb.packets.size(), covered);
  int64_t t = fb.reference_time_us;
  for (size_t i = 0; i < covered; ++i) {
    EXPECT_EQ(fb.packets[i].sequence_number, static_cast<uint16_t>(65530 + i));
    ASSERT_EQ(fb.packets[i].received, in.arrivals_us[i].has_value()) << i;
    if (!fb.packets[i].received) continue;
    t += fb.packets[i].arrival_delta_us;
    EXPECT_NEAR(t - t0, *in.arrivals_us[i] - t0, 250) << i;
  }
}

TEST(RtcpFeedback, ReadsTheSendersReportTime) {
  const auto sr = BuildSenderReport({0xA1, 0x0102030405060708ull, 1, 2, 3}, "x");
  const auto seen = ReadSenderReports(sr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ssrc, 0xA1u);
  EXPECT_EQ(seen[0].ntp_middle, 0x03040506u);
}

}  // namespace
}  // namespace lumeric
