// Frames cut into packets and put back together: boundaries, numbering, the 90 kHz clock, and the
// depacketizer's rules for lost, repeated and reordered packets.
#include <gtest/gtest.h>

#include <numeric>

#include "data/data_track/local/packetizer.h"
#include "data/data_track/remote/depacketizer.h"
#include "test_handle.h"

namespace velmora::data_track {
namespace {

using testing::handle;

// Neighbouring bytes differ and the sequence repeats only after 256 bytes, so lost or misplaced
// pieces change the result. The seed tells frames of equal size apart.
SharedBytes pattern(std::size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return SharedBytes(std::move(v));
}

// Each packet is copied into a buffer of its own, and the order of the input is kept, which the
// index checks in the tests rely on.
std::vector<DataTrackPacket> parse_all(const std::vector<std::vector<uint8_t>>& wire) {
  std::vector<DataTrackPacket> out;
  for (const auto& w : wire) out.push_back(deserialize(SharedBytes(w)).value());
  return out;
}

class FixedCrypto final : public DataTrackEncryptionProvider {
 public:
  // Can be switched between calls, so one cutter can meet both a refusal and a success.
  bool fail = false;
  std::string debug() const override { return "FixedCrypto"; }
  runtime::Outcome<EncryptedPayload, EncryptionFailure> encrypt(const SharedBytes& payload) override {
    if (fail) return runtime::Outcome<EncryptedPayload, EncryptionFailure>::failure({"no key"});
    std::vector<uint8_t> out = payload.to_vector();
    for (auto& b : out) b ^= 0x5A;
    out.push_back(0xEE);  // a tag byte, so the cipher text is longer
    EncryptedPayload e{SharedBytes(std::move(out)), {}, 3};
    e.iv.fill(0x11);
    return runtime::Outcome<EncryptedPayload, EncryptionFailure>::success(std::move(e));
  }
};

TEST(DataTrackPacketizer, CutsAtTheMtuWithHeaderIncluded) {
  struct Case {
    std::size_t frame;
    bool both_extensions;
    std::vector<std::size_t> payloads;
    std::vector<FrameMarker> markers;
  };
  // The limit of 16000 bytes covers header and payload, leaving 16000 - 12 = 15988 without
  // extensions and 16000 - 40 = 15960 with both. A payload that fits exactly stays one Single
  // packet, and 3 * 15988 ends on a full Final packet with no empty one after it.
  const std::vector<Case> cases = {
      {16000, false, {15988, 12}, {FrameMarker::Start, FrameMarker::Final}},
      {15988, false, {15988}, {FrameMarker::Single}},
      {15989, false, {15988, 1}, {FrameMarker::Start, FrameMarker::Final}},
      {15960, true, {15960}, {FrameMarker::Single}},
      {15961, true, {15960, 1}, {FrameMarker::Start, FrameMarker::Final}},
      {3 * 15988, false, {15988, 15988, 15988}, {FrameMarker::Start, FrameMarker::Inter, FrameMarker::Final}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<FixedCrypto> crypto;
    std::size_t plain = c.frame;
    if (c.both_extensions) {
      crypto = std::make_shared<FixedCrypto>();
      // The table's frame size is the size after encryption, which is what gets cut: 15961 needs
      // 15960 plain bytes and yields packets of 15960 and 1.
      plain -= 1;  // the provider adds one byte
    }
    PacketCutter cutter(handle(9), 1000, crypto);
    DataTrackFrame frame{pattern(plain), c.both_extensions ? std::optional<uint64_t>(77) : std::nullopt};
    auto wire = cutter.packetize(frame, 0).value();
    // Has to hold before the loop, which indexes the expected payloads and markers by packet.
    ASSERT_EQ(wire.size(), c.payloads.size()) << c.frame;
    auto packets = parse_all(wire);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const std::size_t header = c.both_extensions ? 40 : 12;
      EXPECT_EQ(wire[i].size(), header + c.payloads[i]);
      EXPECT_LE(wire[i].size(), 16000u);
      EXPECT_EQ(packets[i].payload.size(), c.payloads[i]) << c.frame << " #" << i;
      EXPECT_EQ(packets[i].header.marker, c.markers[i]);
      EXPECT_EQ(packets[i].header.sequence, i);
      EXPECT_EQ(packets[i].header.frame_number, 0);
      EXPECT_EQ(packets[i].header.track_handle.value(), 9);
      // Every packet of a frame repeats the extensions, not just the first, which is why the full
      // header is subtracted from each packet's room.
      EXPECT_EQ(packets[i].header.extensions.user_timestamp, frame.user_timestamp);
      EXPECT_EQ(packets[i].header.extensions.e2ee.has_value(), c.both_extensions);
    }
  }
}

TEST(DataTrackPacketizer, FramesOfEverySizeSurviveTheRoundTripInOrder) {
  PacketCutter cutter(handle(1), 0xFFFFFF00u, nullptr);
  Depacketizer depacketizer(make_pipeline_options());
  // The first value is the sequence, the second the frame number. The user timestamp makes the
  // header 24 bytes, so a packet holds 15976 and the seven frames take 1, 1, 2, 2, 5, 1 and 5
  // packets. The fourth frame ends on sequence 65535 and the fifth begins at 0; frame numbers wrap
  // after the second frame.
  cutter.set_counters(65530, 65534);  // both counters wrap on the way
  const std::vector<std::size_t> sizes = {1, 1024, 15988, 16000, 65536, 1, 65536};
  std::vector<SharedBytes> received;
  std::vector<uint16_t> numbers;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    DataTrackFrame frame{pattern(sizes[i], static_cast<uint8_t>(i)), i};
    for (auto& p : parse_all(cutter.packetize(frame, i * 1'000'000).value())) {
      // Read before the packet is moved into the depacketizer.
      numbers.push_back(p.header.frame_number);
      auto out = depacketizer.push(std::move(p));
      // The message is evaluated only when the check fails, so the drop is dereferenced only if
      // there is one.
      EXPECT_FALSE(out.drop) << out.drop->text();
      if (out.frame) {
        EXPECT_EQ(out.frame->extensions.user_timestamp, i);
        received.push_back(out.frame->payload);
      }
    }
  }
  ASSERT_EQ(received.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(received[i], pattern(sizes[i], static_cast<uint8_t>(i))) << i;
  EXPECT_EQ(numbers.front(), 65534);
  // 65534 + 7 = 65541, which the cast reduces to 5, as the 16-bit counter does.
  EXPECT_EQ(cutter.next_frame_number(), static_cast<uint16_t>(65534 + sizes.size()));
}

TEST(DataTrackPacketizer, TimestampsFollowThe90kHzClockAndNeverGoBack) {
  EXPECT_EQ(ticks_90khz(1'000'000), 90u);
  // Ticks are rounded to the nearest: 5500 ns is 0.495 of a tick and gives 0, 6000 ns is 0.54 and
  // gives 1.
  EXPECT_EQ(ticks_90khz(5'500), 0u);
  EXPECT_EQ(ticks_90khz(6'000), 1u);
  // 2^64 - 1 ns would overflow 64-bit arithmetic.
  EXPECT_EQ(ticks_90khz(~0ull), static_cast<uint32_t>((static_cast<unsigned __int128>(~0ull) * 90000 + 500000000) / 1000000000));

  PacketCutter cutter(handle(1), 0xFFFFFFF0u, nullptr);
  // All calls share one cutter, so their order matters: each stamp is held against the ones before
  // it.
  auto stamp = [&](uint64_t ns) {
    return parse_all(cutter.packetize({pattern(1), std::nullopt}, ns).value()).at(0).header.timestamp;
  };
  EXPECT_EQ(stamp(1'000'000), 0xFFFFFFF0u + 90);  // wraps past 2^32
  EXPECT_EQ(stamp(2'000'000), 0xFFFFFFF0u + 180);
  // 1.5 ms alone would give 135 ticks, less than the 180 already sent.
  EXPECT_EQ(stamp(1'500'000), 0xFFFFFFF0u + 180);  // an earlier reading keeps the last timestamp
}

TEST(DataTrackPacketizer, RefusedAndEmptyFramesAndTheirNumbers) {
  auto crypto = std::make_shared<FixedCrypto>();
  PacketCutter cutter(handle(2), 0, crypto);
  crypto->fail = true;
  auto refused = cutter.packetize({pattern(10), std::nullopt}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Encryption failed");
  crypto->fail = false;
  // An empty payload encrypts to one byte here; without a provider it makes no packets.
  PacketCutter plain(handle(2), 0, nullptr);
  EXPECT_TRUE(plain.packetize({SharedBytes(), std::nullopt}, 0).value().empty());
  // An empty frame still takes a frame number, though no sequence number, as no packet carries
  // one.
  EXPECT_EQ(plain.next_frame_number(), 1);
  EXPECT_EQ(plain.next_sequence(), 0);
  EXPECT_EQ(cutter.next_frame_number(), 0);  // the failed encryption used up nothing

  // With a user timestamp the header alone fills the 24 bytes, leaving no room for payload. The
  // frame is refused before it takes a number. Without extensions 12 bytes remain, so 25 bytes go
  // out as 12, 12 and 1.
  PacketCutter tiny(handle(2), 0, nullptr, 24);
  EXPECT_EQ(tiny.packetize({pattern(1), 5}, 0).error().text(), "MTU is too short to send frame");
  EXPECT_EQ(tiny.next_frame_number(), 0);
  auto ok = tiny.packetize({pattern(25), std::nullopt}, 0).value();  // 12 bytes of room per packet
  EXPECT_EQ(ok.size(), 3u);
  EXPECT_EQ(tiny.next_frame_number(), 1);
}

// Depacketizer scenarios: packets written as (marker, frame, sequence, payload byte).
struct P {
  FrameMarker marker;
  uint16_t frame;
  uint16_t seq;
  // One byte per packet lets a rebuilt frame be read as the list of packets it came from.
  uint8_t byte;
  std::optional<uint64_t> user_ts = std::nullopt;
};

// The frame comes before the sequence in the scenario rows but after it in the header, so the two
// are swapped here.
DataTrackPacket make(const P& p) {
  return DataTrackPacket{DataTrackPacketHeader{p.marker, handle(1), p.seq, p.frame, 0, {std::nullopt, p.user_ts}},
                         SharedBytes({p.byte})};
}

// Frames and drops are gathered in two separate lists, each in the order of the pushes; how the
// two interleave is not compared.
struct Scenario {
  const char* name;
  uint64_t max_partial_frames;
  std::vector<P> packets;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::string> drops;
};

TEST(DataTrackDepacketizer, Scenarios) {
  using M = FrameMarker;
  // A Final settles its frame at once: sequences 10 to 12 span three packets, so with two received
  // the frame is dropped, and a late Inter finds no frame. The received count must equal the span,
  // hence 4/3 fails as well. The span is taken modulo 65536, so 65535 to 1 is three. A repeated
  // sequence replaces the earlier payload and counts once. A new Start for a frame in progress
  // discards its packets without reporting a drop.
  const std::vector<Scenario> scenarios = {
      {"in order", 1, {{M::Start, 7, 10, 1}, {M::Inter, 7, 11, 2}, {M::Final, 7, 12, 3}}, {{1, 2, 3}}, {}},
      {"inter after final",
       1,
       {{M::Start, 7, 10, 1}, {M::Final, 7, 12, 3}, {M::Inter, 7, 11, 2}},
       {},
       {"Frame 7 dropped: incomplete (2/3)", "Frame 7 dropped: unknown frame"}},
      {"sequence wrap", 1, {{M::Start, 3, 65535, 1}, {M::Inter, 3, 0, 2}, {M::Final, 3, 1, 3}}, {{1, 2, 3}}, {}},
      {"new start interrupts",
       1,
       {{M::Start, 4, 1, 1}, {M::Start, 5, 3, 4}, {M::Final, 5, 4, 5}},
       {{4, 5}},
       {"Frame 4 dropped: interrupted by new frame 5"}},
      {"single interrupts",
       1,
       {{M::Start, 4, 1, 1}, {M::Single, 9, 2, 9}, {M::Final, 4, 3, 2}},
       {{9}},
       {"Frame 4 dropped: interrupted by new frame 9", "Frame 4 dropped: unknown frame"}},
      {"two interleaved frames",
       2,
       {{M::Start, 1, 1, 1}, {M::Start, 2, 5, 5}, {M::Final, 1, 2, 2}, {M::Inter, 2, 6, 6}, {M::Final, 2, 7, 7}},
       {{1, 2}, {5, 6, 7}},
       {}},
      {"restart of a frame in progress", 2, {{M::Start, 1, 1, 1}, {M::Start, 1, 8, 8}, {M::Final, 1, 9, 9}}, {{8, 9}}, {}},
      {"duplicate inter", 1, {{M::Start, 1, 1, 1}, {M::Inter, 1, 2, 2}, {M::Inter, 1, 2, 3}, {M::Final, 1, 3, 4}}, {{1, 3, 4}}, {}},
      {"second final copy", 1, {{M::Start, 1, 1, 1}, {M::Final, 1, 2, 2}, {M::Final, 1, 2, 2}}, {{1, 2}},
       {"Frame 1 dropped: unknown frame"}},
      {"out-of-range packets count as received",
       1,
       {{M::Start, 1, 10, 1}, {M::Inter, 1, 40, 2}, {M::Inter, 1, 41, 2}, {M::Final, 1, 12, 3}},
       {},
       {"Frame 1 dropped: incomplete (4/3)"}},
      {"start user timestamp wins", 1, {{M::Start, 1, 1, 1, 100}, {M::Final, 1, 2, 2, 200}}, {{1, 2}}, {}},
  };
  for (const auto& s : scenarios) {
    Depacketizer d(make_pipeline_options({s.max_partial_frames}));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> drops;
    for (const auto& p : s.packets) {
      auto out = d.push(make(p));
      // One push can return both a frame and a drop, as when a Single evicts a partial frame, so
      // the two are tested independently.
      if (out.frame) {
        frames.push_back(out.frame->payload.to_vector());
        // This string must match the scenario's name, because the timestamp is checked for that
        // row alone.
        if (std::string(s.name) == "start user timestamp wins") {
          EXPECT_EQ(out.frame->extensions.user_timestamp, 100u);
        }
      }
      if (out.drop) drops.push_back(out.drop->text());
    }
    EXPECT_EQ(frames, s.frames) << s.name;
    EXPECT_EQ(drops, s.drops) << s.name;
  }
}

TEST(DataTrackDepacketizer, LoweringTheLimitEvictsAllOnStartButOneOnSingle) {
  for (bool single : {false, true}) {
    auto options = make_pipeline_options({3});
    Depacketizer d(options);
    // The counter is uint16_t because brace initialization does not allow narrowing from an int
    // variable.
    for (uint16_t f = 1; f <= 3; ++f) EXPECT_FALSE(d.push(make({FrameMarker::Start, f, f, 0})).drop);
    // The depacketizer holds the same options object, so the new limit applies from the next push.
    options->store(1);
    auto out = d.push(make({single ? FrameMarker::Single : FrameMarker::Start, 20, 20, 0}));
    ASSERT_TRUE(out.drop);
    EXPECT_EQ(out.drop->text(), "Frame 1 dropped: interrupted by new frame 20");
    // A Start clears frames 1 to 3 and then occupies a place itself, leaving 1. A Single evicts
    // only frame 1 and is never stored, leaving frames 2 and 3. In both cases the one drop
    // returned names frame 1.
    EXPECT_EQ(d.partial_frames(), single ? 2u : 1u);
  }
}

TEST(DataTrackDepacketizer, AFrameHoldsAtMost128Packets) {
  Depacketizer d(make_pipeline_options());
  d.push(make({FrameMarker::Start, 1, 0, 0}));
  // The Start counts too: with 127 Inter packets the frame holds exactly 128.
  for (uint16_t s = 1; s < 128; ++s) EXPECT_FALSE(d.push(make({FrameMarker::Inter, 1, s, 0})).drop);
  auto full = d.push(make({FrameMarker::Inter, 1, 5, 0}));  // a duplicate too is refused once full
  ASSERT_TRUE(full.drop);
  EXPECT_EQ(full.drop->text(), "Frame 1 dropped: buffer full");
  // The overflow discards the whole frame, not just the packet that did not fit.
  EXPECT_EQ(d.partial_frames(), 0u);

  // 128 packets in all still complete.
  d.push(make({FrameMarker::Start, 2, 0, 0}));
  // Stops one short of the loop above, so that the Final is packet 128 and still fits.
  for (uint16_t s = 1; s < 127; ++s) d.push(make({FrameMarker::Inter, 2, s, 0}));
  auto done = d.push(make({FrameMarker::Final, 2, 127, 0}));
  ASSERT_TRUE(done.frame);
  EXPECT_EQ(done.frame->payload.size(), 128u);
}

TEST(DataTrackDepacketizer, SinglePacketFramesAreNotCopied) {
  Depacketizer d(make_pipeline_options());
  auto packet = make({FrameMarker::Single, 1, 1, 42});
  // Taken before the packet is moved away, to have a handle on the buffer for the comparison.
  SharedBytes original = packet.payload;
  auto out = d.push(std::move(packet));
  ASSERT_TRUE(out.frame);
  EXPECT_TRUE(out.frame->payload.shares_buffer_with(original));
}

}  // namespace
}  // namespace velmora::data_track
