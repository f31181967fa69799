// Frames that arrive already encoded (made here by our own encoders from a test pattern) go through
// the binding's encoder factory to a sender that asked for pre-encoded frames: the pass-through encoder
// hands them to the packetizer unchanged (AV1 given with an IVF frame header in front, which it takes
// off), and Chromium decodes H.264, VP8, VP9 and AV1 at the full size with the pattern's colours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "chromium_link.h"
#include "description_steps.h"
#include "lumeric/api/video/video_source.h"
#include "lumeric/base/environment.h"
#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/media/vpx_encoder.h"
#include "lumeric/pc/rtp_transceiver_impl.h"
#include "webrtc/glue/encoded_video_frame_buffer.h"
#include "webrtc/glue/video_encoder_backend.h"
#include "webrtc/glue/video_encoder_factory.h"
#include "with_chromium.h"

namespace velmora_ffi {
namespace {

using namespace std::chrono_literals;
using lumeric::scoped_refptr;
using velmora::e2e::stat_number;
namespace json = boost::json;

// Several pre-encoded tracks share one connection, each fed by a thread that draws a picture,
// encodes it and wraps the bytes as a video frame. The source files those bytes under the capture
// time before handing the frame on, and a frame transformer on the sender looks them up by that
// time and compares. Encoder backend, transformer and codec preferences are set before the offer
// is made, and sources start once the answer is applied. The test then polls Chromium's
// decoded-frame counts and checks size, colours and comparison results. At teardown the source
// threads stop before the connection closes.
constexpr int kWidth = 1024;
constexpr int kHeight = 576;

using velmora::e2e::Rgb;
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

// Converts to limited-range YUV, cutting off fractions: pure red gives Y 81, U 90, V 239. The
// rectangle must lie inside the buffer, since memset checks nothing, and its position and size
// should be even because chroma has half the resolution.
void Fill(lumeric::I420Buffer& b, int x0, int y0, int w, int h, Rgb c) {
  const auto y = static_cast<uint8_t>(16 + (65.738 * c.r + 129.057 * c.g + 25.064 * c.b) / 256);
  const auto u = static_cast<uint8_t>(128 + (-37.945 * c.r - 74.494 * c.g + 112.439 * c.b) / 256);
  const auto v = static_cast<uint8_t>(128 + (112.439 * c.r - 94.154 * c.g - 18.285 * c.b) / 256);
  for (int row = y0; row < y0 + h; ++row) std::memset(b.MutableDataY() + row * b.StrideY() + x0, y, w);
  // One chroma sample covers 2 x 2 pixels, so a rectangle with y0 = 288 and h = 288 fills chroma
  // rows 144 to 287.
  for (int row = y0 / 2; row < (y0 + h) / 2; ++row) {
    std::memset(b.MutableDataU() + row * b.StrideU() + x0 / 2, u, w / 2);
    std::memset(b.MutableDataV() + row * b.StrideV() + x0 / 2, v, w / 2);
  }
}

// Red, blue and green quarters, a white square moving on the black one.
scoped_refptr<lumeric::I420Buffer> Pattern(int n) {
  auto b = lumeric::I420Buffer::Create(kWidth, kHeight);
  Fill(*b, 0, 0, kWidth / 2, kHeight / 2, kRed);
  Fill(*b, kWidth / 2, 0, kWidth / 2, kHeight / 2, kBlue);
  Fill(*b, 0, kHeight / 2, kWidth / 2, kHeight / 2, kGreen);
  Fill(*b, kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, {0, 0, 0});
  // The square moves 8 pixels a frame and wraps after 50 frames. Its right edge reaches at most
  // 512 + 392 + 64 = 968, so it stays in the black quarter and the other three keep a plain colour
  // to measure.
  Fill(*b, kWidth / 2 + (n * 8) % 400, kHeight / 2 + 100, 64, 64, {255, 255, 255});
  return b;
}

struct CodecCase {
  std::string name;  // SDP name
  velmora::webrtc::EncodedVideoCodec codec;
  lumeric::VideoCodecType type;
  std::unique_ptr<lumeric::VideoEncoder> (*create)();
};

// A producer of encoded frames: encodes the pattern itself at 30 fps and hands each encoded frame on in
// an EncodedVideoFrameBuffer; a key frame when the sender asks (through the buffers' shared flag or
// GenerateKeyFrame) and once a second. Remembers what it produced by capture time (whole ms).
class PreEncodedSource : public lumeric::AdaptedVideoTrackSource, private lumeric::EncodedImageCallback {
 public:
  explicit PreEncodedSource(const CodecCase& c) : case_(c), encoder_(c.create()) {
    lumeric::VideoCodec codec;
    codec.codec_type = c.type;
    codec.width = kWidth;
    codec.height = kHeight;
    codec.start_bitrate_kbps = 1500;
    codec.max_bitrate_kbps = 1500;
    codec.max_framerate = 30;
    // gtest's fatal ASSERT macros cannot be used in a constructor, so a failure here is recorded
    // and construction goes on.
    EXPECT_EQ(encoder_->InitEncode(&codec, {}), 0);
    encoder_->RegisterEncodeCompleteCallback(this);
    // The same 1500 kbps as in the codec settings, written in bits per second.
    encoder_->SetRates({1'500'000, 30});
  }
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // terminates the process, so it is joined first.
  ~PreEncodedSource() override { Stop(); }

  void Start() {
    // Set before the thread exists; otherwise Run could read false and leave its loop at once.
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  // May be called repeatedly or on a source that was never started: joinable() is then false.
  // Otherwise it waits for the frame in progress and its sleep to end.
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  std::optional<bool> needs_denoising() const override { return false; }
  bool SupportsEncodedOutput() const override { return true; }
  // Only raises the flag; Run takes it up at a following frame.
  void GenerateKeyFrame() override { key_request_->store(true); }

  // The bytes produced for a capture time, as the packetizer is to get them.
  std::optional<std::vector<uint8_t>> Produced(int64_t capture_ms) {
    std::lock_guard lock(mutex_);
    auto it = produced_.find(capture_ms);
    if (it == produced_.end()) return std::nullopt;
    // Returns a copy, so the caller can compare without holding the lock while Run adds entries.
    return it->second;
  }
  // Nothing in this class sets rates_present, so true means that whoever received the buffers
  // wrote rates back through the shared object.
  bool rates_reported() {
    std::lock_guard lock(rates_->lock);
    return rates_->rates_present;
  }

 private:
  // Run reads last_ right after Encode returns and no lock guards it, so the encoder has to
  // deliver its image within that call. The key flag comes from the image rather than the request,
  // so a key frame the encoder chose itself is labelled correctly.
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override {
    last_.assign(image.data->data(), image.data->data() + image.size());
    last_key_ = image.frame_type == lumeric::VideoFrameType::kVideoFrameKey;
    return {};
  }

  void Run() {
    const auto interval = std::chrono::microseconds(33'333);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; running_; ++n) {
      // On every 30th frame the request flag is not read, so a request pending at frame 30 still
      // makes frame 31 a key frame. Frame 0 is a key frame, which a decoder needs to begin.
      const bool key = n % 30 == 0 || key_request_->exchange(false);
      const std::vector<lumeric::VideoFrameType> types = {key ? lumeric::VideoFrameType::kVideoFrameKey
                                                              : lumeric::VideoFrameType::kVideoFrameDelta};
      // If the encoder drops a frame, last_ stays empty and nothing is sent, instead of the
      // previous bytes going out again.
      last_.clear();
      // Cut to whole milliseconds so that the time gives the same map key on both sides: 1,234,567
      // becomes 1,234,000, filed under 1234.
      const int64_t now_us = lumeric::TimeMicros() / 1000 * 1000;
      encoder_->Encode(lumeric::VideoFrame::Builder().set_video_frame_buffer(Pattern(n)).set_timestamp_us(now_us).build(),
                       &types);
      if (!last_.empty()) {
        std::vector<uint8_t> expected = last_;
        std::vector<uint8_t> handed = last_;
        if (case_.type == lumeric::VideoCodecType::kAV1) {
          // Handed over with an IVF frame header; what the packetizer gets is the OBUs without their
          // temporal delimiter.
          const auto size = static_cast<uint32_t>(last_.size());
          // The length goes in little-endian order and does not count the header: 1000 bytes give
          // E8 03 00 00.
          std::vector<uint8_t> header = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
          // Fills the remaining eight header bytes, the timestamp field in IVF, with a non-zero
          // value that would show up in the comparison if the header were left on.
          header.resize(12, 0x5A);
          handed.insert(handed.begin(), header.begin(), header.end());
          // 12 00 is a temporal delimiter OBU with a size field of zero, so exactly two bytes come
          // off.
          if (expected.size() >= 2 && expected[0] == 0x12 && expected[1] == 0x00) expected.erase(expected.begin(), expected.begin() + 2);
        }
        {
          // Stored before OnFrame, because the comparer may ask for the bytes as soon as the frame
          // is handed on, and a missing entry counts as different.
          std::lock_guard lock(mutex_);
          produced_[now_us / 1000] = std::move(expected);
        }
        auto buffer = velmora::webrtc::EncodedVideoFrameBuffer::Create(
            kWidth, kHeight, case_.codec,
            last_key_ ? velmora::webrtc::EncodedFrameType::Key : velmora::webrtc::EncodedFrameType::Delta,
            lumeric::EncodedImageBuffer::Create(std::move(handed)), key_request_, rates_);
        OnFrame(lumeric::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(now_us).build());
      }
      // Advances from the planned time, not the current one, so a slow encode does not lower the
      // average rate: the next sleeps return at once until the loop has caught up.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }

  const CodecCase& case_;
  std::unique_ptr<lumeric::VideoEncoder> encoder_;
  std::vector<uint8_t> last_;
  bool last_key_ = false;
  std::shared_ptr<std::atomic<bool>> key_request_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<velmora::webrtc::EncoderRateFeedback> rates_ =
      std::make_shared<velmora::webrtc::EncoderRateFeedback>();
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<int64_t, std::vector<uint8_t>> produced_;
};

// Between the pass-through encoder and the packetizer: counts the frames whose bytes are exactly what
// the source produced for their capture time.
class Comparer : public lumeric::FrameTransformerInterface {
 public:
  explicit Comparer(PreEncodedSource* source) : source_(source) {}
  void Transform(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override {
    // A frame without a capture time is looked up under -1 ms, finds nothing and counts as
    // different.
    const auto produced = source_->Produced(frame->CaptureTime().value_or(-1000) / 1000);
    const auto data = frame->GetData();
    // This form of std::equal also compares lengths, so a cut-off frame or extra leading bytes
    // count as different.
    if (produced && std::equal(data.begin(), data.end(), produced->begin(), produced->end())) ++same;
    else ++different;
    scoped_refptr<lumeric::TransformedFrameCallback> callback;
    {
      // The callback is copied under the lock and called outside it: it may then re-enter this
      // object without deadlock, and the copied reference keeps it alive if it is unregistered
      // meanwhile.
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameSinkCallback(scoped_refptr<lumeric::TransformedFrameCallback> callback, uint32_t) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t) override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  std::atomic<int> same{0}, different{0};

 private:
  // Not owned: the source must outlive the frames passing through here, and Track holds a
  // reference to it.
  PreEncodedSource* source_;
  std::mutex mutex_;
  scoped_refptr<lumeric::TransformedFrameCallback> callback_;
};

struct Track {
  const CodecCase* codec;
  scoped_refptr<PreEncodedSource> source;
  scoped_refptr<Comparer> comparer;
  scoped_refptr<lumeric::RtpTransceiverInterface> transceiver;
  std::string mid;
};

class PassthroughChromiumTest : public velmora::e2e::WithChromium<> {
 protected:
  void TearDown() override {
    for (auto& t : tracks) t.source->Stop();
    if (ours.pc) ours.pc->Close();
  }

  // Must run before Connect, whose offer describes these transceivers. The track joins the list
  // only at the end, so Connect never meets a half-built one.
  void AddTrack(const CodecCase& c) {
    Track t;
    t.codec = &c;
    t.source = lumeric::make_ref_counted<PreEncodedSource>(c);
    t.comparer = lumeric::make_ref_counted<Comparer>(t.source.get());
    auto track = ours.factory->CreateVideoTrack(t.source, "pre-encoded-" + c.name);
    lumeric::RtpTransceiverInit init;
    init.direction = lumeric::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"pre-encoded"};
    // One encoding made in place: g++ 12 takes a copy of a local one for a read of an uninitialised string.
    init.send_encodings.resize(1);
    init.send_encodings[0].max_bitrate_bps = 2'000'000;
    auto added = ours.pc->AddTransceiver(track, init);
    ASSERT_TRUE(added.ok()) << added.error().message();
    t.transceiver = added.MoveValue();
    SetVideoEncoderBackend(*t.transceiver->sender(), kBackendPreEncoded);
    t.transceiver->sender()->SetFrameTransformer(t.comparer);
    std::vector<lumeric::RtpCodecCapability> preferred;
    std::optional<int> pt;
    // Keeps the first matching entry only, so a codec listed with several profiles is offered with
    // one. H.264 must also have the given profile.
    for (const auto& cap : ours.factory->GetRtpSenderCapabilities(lumeric::MediaType::VIDEO).codecs) {
      if (cap.name != c.name || pt) continue;
      if (c.name == "H264" && cap.parameters.at("profile-level-id") != "42e01f") continue;
      preferred.push_back(cap);
      pt = cap.preferred_payload_type;
    }
    ASSERT_TRUE(pt) << c.name;
    // A second pass, as the payload type must be known first: for payload type 96 it adds the rtx
    // entry whose apt is "96", which keeps retransmission available.
    for (const auto& cap : ours.factory->GetRtpSenderCapabilities(lumeric::MediaType::VIDEO).codecs) {
      auto apt = cap.parameters.find("apt");
      if (cap.name == "rtx" && apt != cap.parameters.end() && apt->second == std::to_string(*pt)) preferred.push_back(cap);
    }
    ASSERT_TRUE(t.transceiver->SetCodecPreferences(preferred).ok());
    tracks.push_back(std::move(t));
  }

  void Connect() {
    std::string error;
    std::string offer = lumeric::testing::CreateDescription(*ours.pc, true, {}, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(lumeric::testing::ApplyDescription(*ours.pc, lumeric::SdpType::kOffer, offer, true).ok());
    const std::string answer = velmora::e2e::chromium_answer(*h, "chromium", offer);
    auto applied = lumeric::testing::ApplyDescription(*ours.pc, lumeric::SdpType::kAnswer, answer, false);
    ASSERT_TRUE(applied.ok()) << applied.message();
    for (auto& t : tracks) {
      // The mid is assigned in negotiation, and the test later finds each track's statistics and
      // picture in Chromium by it.
      ASSERT_TRUE(t.transceiver->mid());
      t.mid = *t.transceiver->mid();
      t.source->Start();
    }
    ASSERT_TRUE(lumeric::testing::WaitConnectedWithChromium(ours, *h, "chromium", 20s)) << "not connected";
  }

  Rgb MeanColour(const std::string& mid, int x, int y) {
    return velmora::e2e::picture_square(*h, "chromium", mid, x, y).mean;
  }
  static bool Near(Rgb a, Rgb b) { return velmora::e2e::near(a, b, 48); }

  // Declared before tracks, so the tracks release their transceivers and sources before the peer
  // is destroyed.
  lumeric::testing::RecordingPeer ours{std::make_unique<VideoEncoderFactory>()};
  std::vector<Track> tracks;
};

TEST_F(PassthroughChromiumTest, ChromiumDecodesPreEncodedFramesOfEveryCodec) {
  // Static because sources and tracks keep references to these entries, and the source threads run
  // until TearDown, after this function has returned.
  static const CodecCase cases[] = {
      {"H264", velmora::webrtc::EncodedVideoCodec::H264, lumeric::VideoCodecType::kH264,
       lumeric::CreateH264Encoder},
      {"VP8", velmora::webrtc::EncodedVideoCodec::VP8, lumeric::VideoCodecType::kVP8,
       lumeric::CreateVp8Encoder},
      {"VP9", velmora::webrtc::EncodedVideoCodec::VP9, lumeric::VideoCodecType::kVP9,
       lumeric::CreateVp9Encoder},
      {"AV1", velmora::webrtc::EncodedVideoCodec::AV1, lumeric::VideoCodecType::kAV1,
       lumeric::CreateAv1Encoder},
  };
  for (const auto& c : cases) AddTrack(c);
  Connect();
  // A failed ASSERT returns only from the helper it is in, so the test has to stop here itself.
  if (HasFatalFailure()) return;

  // One deadline for all tracks together; they run at the same time, so later ones have usually
  // decoded enough when their turn comes.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (const auto& t : tracks) {
    SCOPED_TRACE(t.codec->name);
    std::optional<json::object> s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = velmora::e2e::inbound_video(*h, "chromium", t.mid);
      if (s && stat_number(*s, "framesDecoded") >= 20) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(s && stat_number(*s, "framesDecoded") >= 20) << "decoded too little";
    EXPECT_EQ(stat_number(*s, "frameWidth"), kWidth);
    EXPECT_EQ(stat_number(*s, "frameHeight"), kHeight);
    EXPECT_EQ(std::string(s->at("mime").as_string()), "video/" + t.codec->name);
    // Samples the centre of each plain quarter, here (256, 144). The black one is left out because
    // of the moving square.
    EXPECT_TRUE(Near(MeanColour(t.mid, kWidth / 4, kHeight / 4), kRed));
    EXPECT_TRUE(Near(MeanColour(t.mid, 3 * kWidth / 4, kHeight / 4), kBlue));
    EXPECT_TRUE(Near(MeanColour(t.mid, kWidth / 4, 3 * kHeight / 4), kGreen));
    // The frames reached the packetizer as produced, through the pass-through encoder in the adapter.
    auto* sender = dynamic_cast<lumeric::RtpSenderImpl*>(t.transceiver->sender().get());
    ASSERT_TRUE(sender);
    auto stats = sender->video_send_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->implementation_name, "SimulcastEncoderAdapter (Velmora pre-encoded passthrough)");
    EXPECT_GE(t.comparer->same.load(), 20);
    EXPECT_EQ(t.comparer->different.load(), 0);
    EXPECT_TRUE(t.source->rates_reported());
  }
}

}  // namespace
}  // namespace velmora_ffi
