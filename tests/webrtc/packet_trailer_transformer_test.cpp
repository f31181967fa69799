// The trailer transformer on both sides: what reaches the packetizer or the decoder, which timing
// reports come with which values, the metadata store, routing by SSRC and the warnings for frames that
// have nowhere to go; and the handler that installs it.
#include "webrtc/glue/packet_trailer_transformer.h"

#include <gtest/gtest.h>

#include "lumeric/base/environment.h"
#include "lumeric_log_capture.h"
#include "test_bytes.h"
#include "webrtc/glue/packet_trailer_handler.h"

namespace velmora_ffi {
namespace {

using lumeric::scoped_refptr;
using velmora::testing::Concat;
using velmora::testing::LumericLogCapture;
using velmora::testing::ToHex;

// Stands where the packetizer or decoder would be and keeps every frame it is handed, in order of
// arrival, so a test can index frames by the order in which it called Transform.
struct Sink : lumeric::TransformedFrameCallback {
  std::vector<std::unique_ptr<lumeric::TransformableFrameInterface>> frames;
  void OnTransformedFrame(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override {
    frames.push_back(std::move(frame));
  }
  // The downcast holds only if the object really is a RefCountedObject<Sink>, so a Sink has to
  // come from make_ref_counted before this is called. The tests use it to see whether a
  // transformer has let go of its reference.
  bool HasOneRef() const { return static_cast<const lumeric::RefCountedObject<Sink>*>(this)->HasOneRef(); }
  // Copies the bytes out so they compare directly with a vector; at() throws when the frame never
  // arrived instead of reading past the end.
  std::vector<uint8_t> Data(size_t i) const {
    auto d = frames.at(i)->GetData();
    return {d.begin(), d.end()};
  }
};

const std::vector<uint8_t> kPayload = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88};

// The default SSRC matches the one Sender registers its sink for, and the fixed 90'000 is the
// rtp_ts that the expected warnings name. Passing nullopt as capture_us gives a frame without a
// capture time.
std::unique_ptr<lumeric::TransformableFrameInterface> Frame(std::vector<uint8_t> data, std::optional<int64_t> capture_us,
                                                            uint32_t ssrc = 1234, std::string mime = "video/H264") {
  return std::make_unique<lumeric::TransformableVideoFrame>(std::move(data), ssrc, 90'000, std::move(mime), capture_us,
                                                            false);
}

// Collects timing reports through a callback that captures this. A Reports must therefore stay
// where it was built: a copy or move would leave the callback writing into the old object.
struct Reports {
  // Held by shared_ptr because the transformer shares ownership of it; that lets a test drop its
  // own reference and watch when the last one goes.
  std::shared_ptr<const TrailerTimingCallback> callback = std::make_shared<const TrailerTimingCallback>(
      [this](const TrailerTimingReport& r) { got.push_back(r); });
  std::vector<TrailerTimingReport> got;
  // Stage, user timestamp and frame id of each report; the times must be the wall clock.
  std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> Seen() const {
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> out;
    for (const auto& r : got) {
      // The time differs on each run, so it is only checked to lie within 10e6 microseconds, or 10
      // seconds, of now and is left out of the tuples that tests compare exactly.
      EXPECT_NEAR(static_cast<double>(r.timestamp_us), static_cast<double>(lumeric::SystemTimeMicros()), 10e6);
      out.emplace_back(r.stage, r.user_timestamp, r.frame_id);
    }
    return out;
  }
};
using Seen = std::vector<std::tuple<uint32_t, uint64_t, uint32_t>>;

// A sending transformer with its sink registered for SSRC 1234 only and no single callback. A
// frame with another SSRC would have no destination here.
struct Sender {
  Sender() {
    transformer->RegisterTransformedFrameSinkCallback(sink, 1234);
    transformer->SetPublishTimingObserver(reports.callback);
  }
  scoped_refptr<PacketTrailerTransformer> transformer = PacketTrailerTransformer::Create(PacketTrailerTransformer::kSend);
  scoped_refptr<Sink> sink = lumeric::make_ref_counted<Sink>();
  Reports reports;
};

TEST(PacketTrailerTransformer, SenderWritesTheStoredMetadataFoundByCaptureTime) {
  Sender s;
  EXPECT_TRUE(s.transformer->enabled());
  // Stored as the source hands the frame on, found by the encoded frame's capture time (whole ms).
  s.transformer->StoreFrameMetadata(1'234'567, 5, 7, {});
  // Transform reports only stages 1 and 2. Stage 0 belongs to whoever captures the frame, so the
  // test issues it by hand to get the full sequence of three.
  s.transformer->ReportPublishTiming(kTrailerStage0, 5, 7);
  // The key is the capture time in whole milliseconds: 1'234'567 and 1'234'000 both divide down to
  // 1234, so the lookup succeeds although the microseconds differ.
  s.transformer->Transform(Frame(kPayload, 1'234'000));
  ASSERT_EQ(s.sink->frames.size(), 1u);
  EXPECT_EQ(ToHex(s.sink->Data(0)), ToHex(Concat({kPayload, BuildTrailerPayload(5, 7, {})})));
  // 21 bytes are 10 for the timestamp entry (tag, length, 8 bytes), 6 for the frame id entry (tag,
  // length, 4 bytes), and 5 for the length byte and magic.
  EXPECT_EQ(s.sink->Data(0).size(), kPayload.size() + 21);
  EXPECT_EQ(s.reports.Seen(), (Seen{{0, 5, 7}, {1, 5, 7}, {2, 5, 7}}));

  // The entry stays after it was read; AV1 gets the OBU form.
  s.transformer->Transform(Frame({0x12, 0x00, 0x32, 0x01, 0xAA}, 1'234'999, 1234, "video/av1"));
  EXPECT_EQ(ToHex(s.sink->Data(1)), ToHex(InsertAv1TrailerObu({{0x12, 0x00, 0x32, 0x01, 0xAA}}, BuildTrailerPayload(5, 7, {}))));
  EXPECT_EQ(s.transformer->stored_frames(), 1u);
}

TEST(PacketTrailerTransformer, SenderDisabledOrWithoutMetadataSendsNoTrailerButStillReports) {
  LumericLogCapture log;
  Sender s;
  s.transformer->StoreFrameMetadata(2'000'000, 5, 7, {});
  s.transformer->set_enabled(false);
  // Disabling stops the trailer but not the lookup, which is why the reports for this frame still
  // carry 5 and 7 instead of zeros.
  s.transformer->Transform(Frame(kPayload, 2'000'000));
  s.transformer->set_enabled(true);
  s.transformer->Transform(Frame(kPayload, 3'000'000));  // nothing stored for it
  ASSERT_EQ(s.sink->frames.size(), 2u);
  EXPECT_EQ(s.sink->Data(0), kPayload);
  EXPECT_EQ(s.sink->Data(1), kPayload);
  EXPECT_EQ(s.reports.Seen(), (Seen{{1, 5, 7}, {2, 5, 7}, {1, 0, 0}, {2, 0, 0}}));
  // A frame with no stored metadata is an ordinary case and must not log anything, unlike the
  // missing capture time below.
  EXPECT_EQ(log.Problems(), 0);

  // Without a capture time: a warning, and no trailer.
  s.transformer->Transform(Frame(kPayload, std::nullopt));
  EXPECT_EQ(s.sink->Data(2), kPayload);
  EXPECT_EQ(log.Texts(lumeric::LS_WARNING),
            std::vector<std::string>{"PacketTrailerTransformer::TransformSend CaptureTime() not available ssrc=1234 rtp_ts=90000"});
}

TEST(PacketTrailerTransformer, MetadataStoreKeepsThe300Newest) {
  Sender s;
  s.transformer->StoreFrameMetadata(0, 100, 1, {});
  s.transformer->StoreFrameMetadata(1000, 101, 1, {});
  // Rewriting a key must not renew its place. If it moved to the back, millisecond 1 would be the
  // oldest and be evicted below, and the lookup expecting 101 would find nothing.
  s.transformer->StoreFrameMetadata(0, 99, 1, {});  // overwritten: one entry, still first in line
  EXPECT_EQ(s.transformer->stored_frames(), 2u);
  // Adds keys 2 to 299, which is 298 entries on top of the two present, and so fills the store to
  // exactly 300. Key i carries timestamp 100 + i.
  for (int i = 2; i < 300; ++i) s.transformer->StoreFrameMetadata(int64_t(i) * 1000, 100 + i, 1, {});
  EXPECT_EQ(s.transformer->stored_frames(), 300u);
  s.transformer->StoreFrameMetadata(300'000, 400, 1, {});  // the 301st evicts the oldest
  EXPECT_EQ(s.transformer->stored_frames(), 300u);
  s.transformer->Transform(Frame(kPayload, 0));
  s.transformer->Transform(Frame(kPayload, 1000));
  s.transformer->Transform(Frame(kPayload, 300'000));
  EXPECT_EQ(s.sink->Data(0), kPayload);
  EXPECT_EQ(ExtractTrailer(s.sink->Data(1), false).metadata->user_timestamp, 101u);
  EXPECT_EQ(ExtractTrailer(s.sink->Data(2), false).metadata->user_timestamp, 400u);
  // Negative capture times truncate towards zero.
  s.transformer->StoreFrameMetadata(-1'999, 77, 1, {});
  s.transformer->Transform(Frame(kPayload, -1'000));
  EXPECT_EQ(ExtractTrailer(s.sink->Data(3), false).metadata->user_timestamp, 77u);
}

TEST(PacketTrailerTransformer, ReceiverTakesTheTrailerOutAndReports) {
  auto transformer = PacketTrailerTransformer::Create(PacketTrailerTransformer::kReceive);
  auto sink = lumeric::make_ref_counted<Sink>();
  transformer->RegisterTransformedFrameCallback(sink);
  Reports reports;
  transformer->SetSubscribeTimingObserver(reports.callback);
  const PacketTrailerMetadata md{5, 7, {1, 2}};
  // Both receive reports carry 5 and 7, so the trailer has to be parsed before stage 0 is
  // reported, not between the two stages.
  transformer->Transform(Frame(AppendTrailer(kPayload, md, false), 1000));
  const std::vector<uint8_t> av1 = {0x12, 0x00, 0x32, 0x01, 0xAA};
  transformer->Transform(Frame(AppendTrailer(av1, md, true), 1000, 1, "video/AV1"));
  transformer->Transform(Frame(kPayload, 1000));  // no trailer: unchanged, zero values
  ASSERT_EQ(sink->frames.size(), 3u);
  EXPECT_EQ(sink->Data(0), kPayload);
  EXPECT_EQ(sink->Data(1), av1);
  EXPECT_EQ(sink->Data(2), kPayload);
  EXPECT_EQ(reports.Seen(), (Seen{{0, 5, 7}, {1, 5, 7}, {0, 5, 7}, {1, 5, 7}, {0, 0, 0}, {1, 0, 0}}));

  // Disabled: everything passes as it came, trailer included, and nothing is reported.
  reports.got.clear();
  // The two directions differ here: a disabled receiver reports nothing, while a disabled sender
  // goes on reporting.
  transformer->set_enabled(false);
  const std::vector<uint8_t> with = AppendTrailer(kPayload, md, false);
  transformer->Transform(Frame(with, 1000));
  EXPECT_EQ(sink->Data(3), with);
  EXPECT_TRUE(reports.got.empty());
}

TEST(PacketTrailerTransformer, FramesGoToTheirSsrcsCallbackElseTheSingleOne) {
  LumericLogCapture log;
  // Routing has to be the same in both directions, so one body runs for each with fresh sinks.
  for (auto direction : {PacketTrailerTransformer::kSend, PacketTrailerTransformer::kReceive}) {
    auto transformer = PacketTrailerTransformer::Create(direction);
    auto single = lumeric::make_ref_counted<Sink>();
    auto for_1234 = lumeric::make_ref_counted<Sink>();
    transformer->RegisterTransformedFrameCallback(single);
    transformer->RegisterTransformedFrameSinkCallback(for_1234, 1234);
    // A capture time of 0 counts as present, so the sending side logs no warning about it and the
    // final check for problems can hold.
    transformer->Transform(Frame(kPayload, 0, 1234));
    transformer->Transform(Frame(kPayload, 0, 99));
    EXPECT_EQ(for_1234->frames.size(), 1u);
    ASSERT_EQ(single->frames.size(), 1u);
    EXPECT_EQ(single->frames[0]->GetSsrc(), 99u);
    // Removing the SSRC's own callback does not cut the stream off: its next frame falls back to
    // the single callback, whose count goes from 1 to 2.
    transformer->UnregisterTransformedFrameSinkCallback(1234);
    transformer->Transform(Frame(kPayload, 0, 1234));
    EXPECT_EQ(single->frames.size(), 2u);
    transformer->UnregisterTransformedFrameCallback();
    EXPECT_TRUE(single->HasOneRef());  // released
    EXPECT_TRUE(for_1234->HasOneRef());
  }
  EXPECT_EQ(log.Problems(), 0);
}

// Three paths can lose a frame, namely send, receive and disabled, and each has its own warning
// text. The SSRCs 5, 6 and 7 tell them apart in the log.
TEST(PacketTrailerTransformer, FramesWithoutDestinationAreDroppedWithAWarning) {
  LumericLogCapture log;
  Reports reports;
  auto send = PacketTrailerTransformer::Create(PacketTrailerTransformer::kSend);
  send->SetPublishTimingObserver(reports.callback);
  send->Transform(Frame(kPayload, 0, 5));
  auto receive = PacketTrailerTransformer::Create(PacketTrailerTransformer::kReceive);
  receive->SetSubscribeTimingObserver(reports.callback);
  receive->Transform(Frame(kPayload, 0, 6));
  // With the receiver disabled no stage is reported even though the observer is still set, so this
  // frame adds a warning but no entry to the reports.
  receive->set_enabled(false);
  receive->Transform(Frame(kPayload, 0, 7));
  EXPECT_EQ(log.Texts(lumeric::LS_WARNING), (std::vector<std::string>{
                                                "PacketTrailerTransformer::TransformSend has no callback ssrc=5 rtp_ts=90000",
                                                "PacketTrailerTransformer::TransformReceive has no callback ssrc=6 rtp_ts=90000",
                                                "PacketTrailerTransformer::Transform (disabled) has no callback direction=recv "
                                                "ssrc=7 rtp_ts=90000",
                                            }));
  // Only the stage before the hand-over was reported.
  EXPECT_EQ(reports.Seen(), (Seen{{1, 0, 0}, {0, 0, 0}}));
}

TEST(PacketTrailerTransformer, ObserverRemovedStopsReportsAndIsReleased) {
  Sender s;
  std::weak_ptr<const TrailerTimingCallback> weak = s.reports.callback;
  s.transformer->ReportPublishTiming(kTrailerStage0, 1, 2);
  // Only the callback goes away here, not the Reports object it writes to, so got can still be
  // read after the observer is released.
  s.reports.callback.reset();  // the transformer's reference is the last
  EXPECT_FALSE(weak.expired());
  s.transformer->SetPublishTimingObserver(nullptr);
  EXPECT_TRUE(weak.expired());
  s.transformer->ReportPublishTiming(kTrailerStage0, 1, 2);
  s.transformer->Transform(Frame(kPayload, 0));
  // The single entry is the report made before the observer was removed; neither the direct report
  // nor the two stages of Transform may add to it.
  EXPECT_EQ(s.reports.got.size(), 1u);
  // Subscribe reports are a side of their own.
  Reports other;
  // The subscribe observer has its own slot and works on a sending transformer too. The publish
  // report that follows must not reach it, so only the subscribe report shows up.
  s.transformer->SetSubscribeTimingObserver(other.callback);
  s.transformer->ReportPublishTiming(kTrailerStage0, 1, 2);
  s.transformer->ReportSubscribeTiming(kTrailerStage1, 3, 4);
  EXPECT_EQ(other.Seen(), (Seen{{1, 3, 4}}));
}

// Only SetFrameTransformer matters here: it keeps a reference to what was installed, so the test
// can compare it and see that it outlives the handler. The other overrides return fixed values to
// satisfy the interface.
class FakeSender : public lumeric::RtpSenderInterface {
 public:
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track() const override { return nullptr; }
  bool SetTrack(lumeric::MediaStreamTrackInterface*) override { return true; }
  lumeric::MediaType media_type() const override { return lumeric::MediaType::VIDEO; }
  std::string id() const override { return "s"; }
  std::vector<std::string> stream_ids() const override { return {}; }
  lumeric::RtpParameters GetParameters() const override { return {}; }
  lumeric::RTCError SetParameters(const lumeric::RtpParameters&) override { return lumeric::RTCError::OK(); }
  void SetFrameTransformer(scoped_refptr<lumeric::FrameTransformerInterface> t) override { installed = t; }
  scoped_refptr<lumeric::FrameTransformerInterface> installed;
};

// The receiving counterpart of FakeSender, recording the installed transformer in the same way.
class FakeReceiver : public lumeric::RtpReceiverInterface {
 public:
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track() const override { return nullptr; }
  std::vector<lumeric::scoped_refptr<lumeric::MediaStreamInterface>> streams() const override { return {}; }
  std::vector<std::string> stream_ids() const override { return {}; }
  lumeric::MediaType media_type() const override { return lumeric::MediaType::VIDEO; }
  std::string id() const override { return "r"; }
  lumeric::RtpParameters GetParameters() const override { return {}; }
  void SetFrameTransformer(scoped_refptr<lumeric::FrameTransformerInterface> t) override {
    installed = t;
  }
  scoped_refptr<lumeric::FrameTransformerInterface> installed;
};

TEST(PacketTrailerHandler, InstallsItsTransformerAtOnceAndLeavesItInstalled) {
  auto sender = lumeric::make_ref_counted<FakeSender>();
  // A plain int will do as the runtime, since the test only watches how long the handler keeps it
  // alive.
  auto runtime = std::make_shared<int>(1);
  auto handler = PacketTrailerHandler::ForSender(runtime, sender);
  ASSERT_EQ(sender->installed.get(), handler->transformer().get());
  EXPECT_EQ(handler->transformer()->direction(), PacketTrailerTransformer::kSend);
  handler->set_enabled(false);
  EXPECT_FALSE(handler->transformer()->enabled());
  std::weak_ptr<int> weak_runtime = runtime;
  runtime.reset();
  EXPECT_FALSE(weak_runtime.expired());  // held by the handler
  // Destroying the handler releases the runtime but does not uninstall the transformer, which
  // lives on through the sender's own reference.
  handler.reset();
  EXPECT_TRUE(weak_runtime.expired());
  EXPECT_TRUE(sender->installed);  // stays with the sender

  auto receiver = lumeric::make_ref_counted<FakeReceiver>();
  // A null runtime is accepted, and installing works the same without one.
  auto receiving = PacketTrailerHandler::ForReceiver(nullptr, receiver);
  ASSERT_EQ(receiver->installed.get(), receiving->transformer().get());
  EXPECT_EQ(receiving->transformer()->direction(), PacketTrailerTransformer::kReceive);
}

}  // namespace
}  // namespace velmora_ffi
