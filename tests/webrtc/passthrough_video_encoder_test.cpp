// The pass-through encoder: what its factory offers, what it refuses and why, what it tells the
// producer, the images and codec-specific information it hands on, and the AV1 forms it accepts.
#include "webrtc/glue/passthrough_video_encoder.h"

#include <gtest/gtest.h>

#include "lumeric_log_capture.h"
#include "test_bytes.h"
#include "webrtc/glue/av1_obu_forms.h"
#include "webrtc/glue/encoded_video_frame_buffer.h"

namespace velmora_ffi {
namespace {

using lumeric::SdpVideoFormat;
using lumeric::VideoCodecType;
using velmora::testing::Concat;
using velmora::testing::Hex;
using velmora::testing::LumericLogCapture;
using velmora::testing::ToHex;
using velmora::webrtc::EncodedFrameType;
using velmora::webrtc::EncodedVideoCodec;
using velmora::webrtc::EncodedVideoFrameBuffer;

// Keeps a copy of each image and its info, so that a test can look at them after Encode has
// returned. `answer` is what the encoder gets back, which lets a test play a receiver that fails.
struct Recorder : lumeric::EncodedImageCallback {
  struct Got {
    lumeric::EncodedImage image;
    lumeric::CodecSpecificInfo info;
  };
  std::vector<Got> got;
  Result::Error answer = Result::OK;
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo* info) override {
    // The info is dereferenced without a check, so the encoder has to pass one with each image,
    // even for a codec that has little to say in it.
    got.push_back({image, *info});
    return {answer};
  }
  // Copies the payload out of the i-th image. An index past the recorded images throws from at(),
  // so a missing image fails the test instead of reading stray memory.
  std::vector<uint8_t> Bytes(size_t i) const {
    const auto& d = got.at(i).image.data;
    return {d->data(), d->data() + d->size()};
  }
};

// An encoder for `name`, initialised and with its callback registered.
struct Encoder {
  // `type` has to be the codec that `name` stands for: the encoder answers any other with -4 and
  // the expectation below fails. The codec settings are a local, so the encoder may not hold on to
  // the pointer it is given.
  explicit Encoder(const std::string& name, VideoCodecType type) {
    encoder = factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat(name));
    lumeric::VideoCodec codec;
    codec.codec_type = type;
    codec.width = 64;
    codec.height = 48;
    EXPECT_EQ(encoder->InitEncode(&codec, {}), 0);
    // The encoder is given the address of a member, so an Encoder has to stay where it was built;
    // moving one would leave the callback pointing at the old object.
    encoder->RegisterEncodeCompleteCallback(&sink);
  }
  // Wraps the buffer in a frame with fixed times and rotation and returns the encoder's own result
  // code. An empty `types` goes on as a null pointer, the same form the tests use when they call
  // the encoder directly without asking for a frame type.
  int Encode(lumeric::scoped_refptr<lumeric::VideoFrameBuffer> buffer,
             std::vector<lumeric::VideoFrameType> types = {}) {
    const lumeric::VideoFrame frame = lumeric::VideoFrame::Builder()
                                          .set_video_frame_buffer(std::move(buffer))
                                          .set_timestamp_us(5'123'456)
                                          .set_rtp_timestamp(90'000)
                                          .set_ntp_time_ms(777)
                                          .set_rotation(lumeric::kVideoRotation_90)
                                          .build();
    return encoder->Encode(frame, types.empty() ? nullptr : &types);
  }
  PassthroughVideoEncoderFactory factory;
  std::unique_ptr<lumeric::VideoEncoder> encoder;
  Recorder sink;
};

// The size is the 64x48 that Encoder initialises with. Without the last two arguments the buffer
// carries no shared records, which the encoder has to accept as well.
lumeric::scoped_refptr<EncodedVideoFrameBuffer> Buffer(
    EncodedVideoCodec codec, EncodedFrameType type, std::vector<uint8_t> bytes,
    std::shared_ptr<std::atomic<bool>> key_request = nullptr,
    std::shared_ptr<velmora::webrtc::EncoderRateFeedback> rates = nullptr) {
  return EncodedVideoFrameBuffer::Create(64, 48, codec, type, lumeric::EncodedImageBuffer::Create(std::move(bytes)),
                                         std::move(key_request), std::move(rates));
}

// Formats are compared in their printed form, parameters and scalability modes included, so a
// mismatch shows as readable text.
TEST(PassthroughVideoEncoderFactory, OffersItsSixFormats) {
  PassthroughVideoEncoderFactory factory;
  std::vector<std::string> shown;
  for (const auto& f : factory.GetSupportedFormats()) shown.push_back(f.ToString());
  // The order counts, since whole vectors are compared: moving a format in the factory's list
  // fails this test even when nothing is added or lost.
  const std::vector<std::string> expected = {
      SdpVideoFormat("VP8").ToString(),
      SdpVideoFormat("VP9", {{"profile-id", "0"}}).ToString(),
      SdpVideoFormat("AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, {lumeric::ScalabilityMode::kL1T1})
          .ToString(),
      SdpVideoFormat("H264",
                     {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}})
          .ToString(),
      SdpVideoFormat("H265").ToString(),
      SdpVideoFormat("HEVC").ToString(),
  };
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(factory.GetImplementations(), factory.GetSupportedFormats());
}

// Matching is by case as well as by spelling: "h264", "Vp8" and "av1" get neither support nor an
// encoder. The formats asked for carry no parameters, although VP9, AV1 and H264 are offered with
// some, so the bare name has to be enough.
TEST(PassthroughVideoEncoderFactory, QueryAndCreateMatchNamesExactly) {
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    bool supported;  // supported answers are power efficient too
  };
  // The scalability mode changes the answer for AV1, where L1T1 is supported and L1T2 is not,
  // while VP9 is accepted with L3T3 although it is offered without any mode.
  const Case cases[] = {
      {"VP8", std::nullopt, true},  {"VP9", "L3T3", true},       {"H264", std::nullopt, true},
      {"H265", std::nullopt, true}, {"HEVC", std::nullopt, true}, {"AV1", std::nullopt, true},
      {"AV1", "L1T1", true},        {"AV1", "L1T2", false},       {"h264", std::nullopt, false},
      {"Vp8", std::nullopt, false}, {"av1", "L1T2", false},       {"red", std::nullopt, false},
  };
  PassthroughVideoEncoderFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mode.value_or("-"));
    const lumeric::CodecSupport s = factory.QueryCodecSupport(SdpVideoFormat(c.name), c.mode);
    EXPECT_EQ(s.is_supported, c.supported);
    EXPECT_EQ(s.is_power_efficient, c.supported);
    // Create ignores the scalability mode: it gives an encoder for every name that is offered.
    const bool offered = c.name == "VP8" || c.name == "VP9" || c.name == "H264" || c.name == "H265" ||
                         c.name == "HEVC" || c.name == "AV1";
    // The row AV1 with L1T2 is where the two answers part: the query says unsupported, yet an
    // encoder is still created.
    EXPECT_EQ(factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat(c.name)) != nullptr, offered);
  }
  auto encoder = factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("HEVC"));
  // Read before any InitEncode, so these answers must not depend on one having been made.
  const auto info = encoder->GetEncoderInfo();
  EXPECT_EQ(info.implementation_name, "Velmora pre-encoded passthrough");
  EXPECT_TRUE(info.supports_native_handle);
  EXPECT_FALSE(info.scaling_settings_on);
  EXPECT_FALSE(info.is_hardware_accelerated);
  EXPECT_FALSE(info.supports_simulcast);
  EXPECT_EQ(info.preferred_pixel_formats, std::vector{lumeric::VideoFrameBuffer::Type::kNative});
}

// A refused initialisation does not spoil the encoder: after a wrong codec and a null pointer,
// both answered with -4, the right codec still succeeds on the same object. The size is left unset
// here, so success does not hang on it.
TEST(PassthroughVideoEncoder, InitialisesOnlyForItsOwnCodec) {
  PassthroughVideoEncoderFactory factory;
  auto encoder = factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("VP8"));
  lumeric::VideoCodec codec;
  codec.codec_type = VideoCodecType::kH264;
  EXPECT_EQ(encoder->InitEncode(&codec, {}), -4);
  EXPECT_EQ(encoder->InitEncode(nullptr, {}), -4);
  codec.codec_type = VideoCodecType::kVP8;
  EXPECT_EQ(encoder->InitEncode(&codec, {}), 0);
}

// Three result codes are told apart: -7 when no callback is registered, -4 for a frame the encoder
// cannot take, and -1 when the callback reports a failure. Each refusal must also leave one error
// line in the log.
TEST(PassthroughVideoEncoder, RefusalsAreLoggedAndReturned) {
  LumericLogCapture log;
  {
    PassthroughVideoEncoderFactory factory;
    auto encoder = factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("VP8"));
    lumeric::VideoCodec codec;
    codec.codec_type = VideoCodecType::kVP8;
    encoder->InitEncode(&codec, {});
    // The frame is a good VP8 key frame and the encoder is initialised, so the absent callback is
    // the one thing left to refuse.
    const auto frame = lumeric::VideoFrame::Builder()
                           .set_video_frame_buffer(Buffer(EncodedVideoCodec::VP8, EncodedFrameType::Key, {1}))
                           .build();
    EXPECT_EQ(encoder->Encode(frame, nullptr), -7);
  }
  Encoder vp8("VP8", VideoCodecType::kVP8);
  EXPECT_EQ(vp8.Encode(lumeric::I420Buffer::Create(64, 48)), -4);
  // The buffer is an encoded one and not empty, so it gets past the other checks and only its
  // codec, H264 against a VP8 sender, is at odds.
  EXPECT_EQ(vp8.Encode(Buffer(EncodedVideoCodec::H264, EncodedFrameType::Key, {0, 0, 0, 1, 0x65})), -4);
  EXPECT_EQ(vp8.Encode(Buffer(EncodedVideoCodec::VP8, EncodedFrameType::Key, {})), -4);
  // From here on the frame is good and it is the receiver's answer that makes Encode fail.
  vp8.sink.answer = lumeric::EncodedImageCallback::Result::ERROR_SEND_FAILED;
  EXPECT_EQ(vp8.Encode(Buffer(EncodedVideoCodec::VP8, EncodedFrameType::Key, {1, 2})), -1);
  // The whole list is compared, so the messages have to come in the order of the calls above, one
  // for each, with no further error line between them.
  EXPECT_EQ(log.Texts(lumeric::LS_ERROR), (std::vector<std::string>{
                                              "PassthroughVideoEncoder callback is not registered",
                                              "PassthroughVideoEncoder received a non-encoded frame buffer",
                                              "PassthroughVideoEncoder frame codec does not match sender codec",
                                              "PassthroughVideoEncoder received an empty frame",
                                              "PassthroughVideoEncoder callback failed 1",
                                          }));
}

TEST(PassthroughVideoEncoder, HandsTheBytesOnUnchangedWithTheFramesTimes) {
  Encoder h264("H264", VideoCodecType::kH264);
  auto bytes = lumeric::EncodedImageBuffer::Create({0, 0, 0, 1, 0x65, 0x88});
  // The buffer's 1280x720 differs from the 64x48 the encoder was initialised with, so the size
  // checks below show that the image takes its size from the buffer. The rotation and colour space
  // are likewise set here and not by the Encoder helper.
  lumeric::VideoFrame frame = lumeric::VideoFrame::Builder()
                                  .set_video_frame_buffer(EncodedVideoFrameBuffer::Create(
                                      1280, 720, EncodedVideoCodec::H264, EncodedFrameType::Key, bytes))
                                  .set_timestamp_us(5'123'456)
                                  .set_rtp_timestamp(90'000)
                                  .set_ntp_time_ms(777)
                                  .set_rotation(lumeric::kVideoRotation_180)
                                  .set_color_space(lumeric::ColorSpace{1, 1, 1, lumeric::ColorSpace::RangeID::kLimited})
                                  .build();
  ASSERT_EQ(h264.encoder->Encode(frame, nullptr), 0);
  ASSERT_EQ(h264.sink.got.size(), 1u);
  const lumeric::EncodedImage& image = h264.sink.got[0].image;
  EXPECT_EQ(image.data.get(), bytes.get());  // shared, not copied
  EXPECT_EQ(image.encoded_width, 1280);
  EXPECT_EQ(image.encoded_height, 720);
  EXPECT_EQ(image.rtp_timestamp, 90'000u);
  EXPECT_EQ(image.ntp_time_ms, 777);
  // The capture time is the frame's microsecond timestamp cut down to whole milliseconds:
  // 5'123'456 / 1000 gives 5'123 and the remaining 456 us are dropped.
  EXPECT_EQ(image.capture_time_ms, 5'123);
  EXPECT_EQ(image.rotation, lumeric::kVideoRotation_180);
  EXPECT_EQ(image.simulcast_index, 0);
  EXPECT_EQ(image.frame_type, lumeric::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(image.content_type, lumeric::VideoContentType::kUnspecified);
  EXPECT_EQ(image.qp, -1);
  EXPECT_EQ(image.color_space, (lumeric::ColorSpace{1, 1, 1, lumeric::ColorSpace::RangeID::kLimited}));
  const lumeric::CodecSpecificInfo& info = h264.sink.got[0].info;
  EXPECT_EQ(info.codec_type, VideoCodecType::kH264);
  EXPECT_TRUE(info.end_of_picture);
  // This has to agree with the packetization-mode=1 that the factory offers for H264, since mode 1
  // is the non-interleaved one.
  EXPECT_EQ(info.h264.packetization_mode, lumeric::H264PacketizationMode::NonInterleaved);
}

// Each buffer carries two records shared with its producer: a flag the encoder raises when a key
// frame is wanted, and a place for the target rates. The encoder gets at them only through a
// frame, so news for the producer waits for the next Encode.
TEST(PassthroughVideoEncoder, KeyFrameRequestsAndRatesReachTheProducer) {
  Encoder vp8("VP8", VideoCodecType::kVP8);
  auto key_request = std::make_shared<std::atomic<bool>>(false);
  auto rates = std::make_shared<velmora::webrtc::EncoderRateFeedback>();
  // All these frames share the same two records, so what one Encode writes is still there to be
  // checked after the next.
  auto frame = [&](EncodedFrameType type) { return Buffer(EncodedVideoCodec::VP8, type, {1, 2, 3}, key_request, rates); };
  const auto key = lumeric::VideoFrameType::kVideoFrameKey;
  const auto delta = lumeric::VideoFrameType::kVideoFrameDelta;

  // A key frame asked for while a key frame arrives: nothing to tell.
  EXPECT_EQ(vp8.Encode(frame(EncodedFrameType::Key), {key}), 0);
  EXPECT_FALSE(*key_request);
  // A delta frame while a key frame is asked for (on any layer): still sent, and the producer is told.
  EXPECT_EQ(vp8.Encode(frame(EncodedFrameType::Delta), {delta, key}), 0);
  EXPECT_TRUE(*key_request);
  EXPECT_EQ(vp8.sink.got.size(), 2u);
  // The frame keeps the type it came with. A pass-through cannot turn a delta frame into a key
  // frame, so the request does not alter the label.
  EXPECT_EQ(vp8.sink.got[1].image.frame_type, delta);

  // Two updates between frames: reported once, with the latest values.
  EXPECT_FALSE(rates->rates_present);
  vp8.encoder->SetRates({300'000, 10});
  vp8.encoder->SetRates({2'500'000, 20});
  // SetRates only stores the values: 300'000 at 10 fps is overwritten by 2'500'000 at 20 fps, and
  // nothing reaches the record until a frame brings it along.
  EXPECT_FALSE(rates->rates_present);
  vp8.Encode(frame(EncodedFrameType::Delta));
  EXPECT_TRUE(rates->rates_present);
  EXPECT_EQ(rates->bitrate_bps, 2'500'000u);
  EXPECT_EQ(rates->framerate_fps, 20);
  // The test plays the producer here, which lowers the flag once it has read the rates. With no
  // new SetRates the next frame must leave it down.
  rates->rates_present = false;
  vp8.Encode(frame(EncodedFrameType::Delta));
  EXPECT_FALSE(rates->rates_present);
  // Buffers without the shared records are fine.
  vp8.encoder->SetRates({1, 1});
  // Both kinds of news are pending, a new rate and a wanted key frame, and this buffer has nowhere
  // to put either. The frame must still be sent.
  EXPECT_EQ(vp8.Encode(Buffer(EncodedVideoCodec::VP8, EncodedFrameType::Delta, {1}), {key}), 0);
}

// The one-byte VP8 and VP9 payloads are the same for key and delta frames, so the differences
// checked below come from the type the buffer declares and not from parsing the bytes.
TEST(PassthroughVideoEncoder, CodecSpecificInformation) {
  Encoder vp8("VP8", VideoCodecType::kVP8);
  vp8.Encode(Buffer(EncodedVideoCodec::VP8, EncodedFrameType::Delta, {1}));
  const auto& v8 = vp8.sink.got.at(0).info;
  EXPECT_EQ(v8.codec_type, VideoCodecType::kVP8);
  EXPECT_FALSE(v8.vp8.non_reference);
  EXPECT_EQ(v8.vp8.temporal_idx, 0);
  EXPECT_FALSE(v8.vp8.layer_sync);
  EXPECT_EQ(v8.vp8.key_idx, -1);

  Encoder vp9("VP9", VideoCodecType::kVP9);
  vp9.Encode(Buffer(EncodedVideoCodec::VP9, EncodedFrameType::Key, {1}));
  vp9.Encode(Buffer(EncodedVideoCodec::VP9, EncodedFrameType::Delta, {1}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i ? "VP9 delta" : "VP9 key");
    const bool key = i == 0;
    const auto& v = vp9.sink.got.at(i).info.vp9;
    EXPECT_TRUE(v.first_frame_in_picture);
    EXPECT_FALSE(v.flexible_mode);
    // A key frame refers to nothing and carries the stream's structure; a delta frame has one
    // reference and leaves the structure out.
    EXPECT_EQ(v.inter_pic_predicted, !key);
    EXPECT_EQ(v.ss_data_available, key);
    EXPECT_EQ(v.temporal_idx, 0);
    EXPECT_TRUE(v.temporal_up_switch);
    EXPECT_FALSE(v.inter_layer_predicted);
    EXPECT_EQ(v.num_ref_pics, key ? 0 : 1);
    if (key) {
      EXPECT_EQ(v.num_spatial_layers, 1);
      EXPECT_EQ(v.first_active_layer, 0);
      EXPECT_EQ(v.width, 64);
      EXPECT_EQ(v.height, 48);
      // The structure describes a group of one frame whose single reference is one picture back,
      // which agrees with the p_diff of 1 on the delta frame.
      EXPECT_EQ(v.gof.num_frames_in_gof, 1);
      EXPECT_EQ(v.gof.temporal_idx[0], 0);
      EXPECT_TRUE(v.gof.temporal_up_switch[0]);
      EXPECT_EQ(v.gof.num_ref_pics[0], 1);
      EXPECT_EQ(v.gof.pid_diff[0][0], 1);
    } else {
      EXPECT_EQ(v.p_diff[0], 1);
    }
  }

  Encoder av1("AV1", VideoCodecType::kAV1);
  const std::vector<uint8_t> seq = Hex("0A 03 00 00 00"), frame = Hex("32 02 AA BB");
  // Key, delta, key: the second key frame shows that the template structure comes again with a
  // later key frame, not just with the first.
  av1.Encode(Buffer(EncodedVideoCodec::AV1, EncodedFrameType::Key, Concat({seq, frame})));
  av1.Encode(Buffer(EncodedVideoCodec::AV1, EncodedFrameType::Delta, frame));
  av1.Encode(Buffer(EncodedVideoCodec::AV1, EncodedFrameType::Key, Concat({seq, frame})));
  ASSERT_EQ(av1.sink.got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const bool key = i != 1;
    const auto& info = av1.sink.got[i].info;
    EXPECT_EQ(info.scalability_mode, lumeric::ScalabilityMode::kL1T1);
    ASSERT_TRUE(info.generic_frame_info);
    EXPECT_EQ(info.generic_frame_info->decode_target_indications,
              std::vector{lumeric::DecodeTargetIndication::kSwitch});
    // Only the middle value follows the frame type: {0, false, true} for a key frame and {0, true,
    // true} for the delta frame.
    EXPECT_EQ(info.generic_frame_info->encoder_buffers,
              (std::vector{lumeric::CodecBufferUsage{0, !key, true}}));
    EXPECT_EQ(info.template_structure.has_value(), key);
    if (key) {
      EXPECT_EQ(info.template_structure->num_decode_targets, 1);
      EXPECT_EQ(info.template_structure->templates.size(), 2u);
    }
  }
}

TEST(Av1ObuForms, Normalisation) {
  const std::vector<uint8_t> td = Hex("12 00"), seq = Hex("0A 03 00 00 00"), frame = Hex("32 02 AA BB");
  const std::vector<uint8_t> obus = Concat({td, seq, frame});
  std::vector<uint8_t> file_header = {'D', 'K', 'I', 'F'};
  // Four letters of signature and 28 zero bytes make up the 32-byte IVF header, so the signature
  // has to be enough to recognise it.
  file_header.resize(32, 0x00);
  // The frame's size, little-endian, then its 64-bit timestamp.
  const auto frame_header = [](size_t size) {
    // Twelve bytes in all. Only the two low bytes of the size are filled in, enough for the inputs
    // here: the 11 bytes of `obus` give 0B 00 00 00.
    return std::vector<uint8_t>{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0,
                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  };
  // Where the bytes do not fit a container exactly, `out` equals `in`. An IVF size of 10 in front
  // of 9 bytes is such a case: nothing is cut off on a guess.
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  const std::vector<uint8_t> clean = Concat({seq, frame});
  // Annex B is taken only when its nested lengths add up. In 0F 0E 02.. 05.. 04.. the units take 3
  // + 6 + 5 = 14 bytes (0E), and with that length byte 15 (0F). An outer 0E is one short, so the
  // input stays. In 06 05 04 0A 03 00 00 the lengths add up, but the OBU claims 3 payload bytes
  // where its length of 4 leaves 2. A lone delimiter stays although delimiters are otherwise
  // dropped, while a lone IVF file header gives an empty result.
  const Case cases[] = {
      {"a clean stream stays", clean, clean},
      {"temporal delimiter dropped", obus, clean},
      {"padding and tile list dropped", Concat({frame, Hex("7A 01 00"), Hex("42 00"), seq}), Concat({frame, seq})},
      {"IVF file and frame headers", Concat({file_header, frame_header(obus.size()), obus}), clean},
      {"IVF frame header", Concat({frame_header(clean.size()), clean}), clean},
      {"IVF frame header whose size is wrong stays",
       Concat({frame_header(clean.size() + 1), clean}), Concat({frame_header(clean.size() + 1), clean})},
      {"IVF file header alone", file_header, {}},
      {"Annex B with size fields",
       Hex("0F  0E  02 12 00  05 0A 03 00 00 00  04 32 02 AA BB"), clean},
      {"Annex B without size fields", Hex("0A  09  04 08 00 00 00  03 30 AA BB"), Hex("08 00 00 00 30 AA BB")},
      {"Annex B whose unit size is short stays", Hex("0E  0E  02 12 00  05 0A 03 00 00 00  04 32 02 AA BB"),
       Hex("0E  0E  02 12 00  05 0A 03 00 00 00  04 32 02 AA BB")},
      {"Annex B whose OBU size disagrees with its length: read as OBUs",
       Hex("06 05 04 0A 03 00 00"), Hex("06 05 04 0A 03 00 00")},
      {"a size running past the end stays", Hex("32 09 AA"), Hex("32 09 AA")},
      {"only a temporal delimiter stays", td, td},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.in;
    // Works in place and may shorten the vector, hence the copy of the constant case.
    av1::normalize_av1_frame(bytes);
    EXPECT_EQ(ToHex(bytes), ToHex(c.out));
  }
  EXPECT_TRUE(av1::parse_obus(td).empty());
  EXPECT_TRUE(av1::parse_obus({}).empty());
  // Each entry is offset, whole length and type. The delimiter at 0 takes 2 bytes and is left out,
  // so the sequence header starts at 2 with 5 bytes and the frame at 7 with 4.
  EXPECT_EQ(av1::parse_obus(obus), (std::vector<av1::ObuRef>{{2, 5, 1}, {7, 4, 6}}));
  // The header comes back as a whole OBU, with its own header and size bytes, so it can be put in
  // front of a frame as it is.
  EXPECT_EQ(av1::extract_sequence_header(obus), seq);
  EXPECT_FALSE(av1::extract_sequence_header(frame));
}

TEST(PassthroughVideoEncoder, Av1SequenceHeaderIsCachedForKeyFrames) {
  LumericLogCapture log;
  Encoder av1("AV1", VideoCodecType::kAV1);
  const std::vector<uint8_t> td = Hex("12 00"), seq = Hex("0A 03 00 00 00"), frame = Hex("32 02 AA BB");
  struct Step {
    const char* name;
    EncodedFrameType type;
    std::vector<uint8_t> in;
    std::optional<std::vector<uint8_t>> sent;  // none: refused
  };
  // The order matters, as each step meets the cache the earlier ones left. The first two run with
  // it empty, the third fills it, and the rest show who gets the header. In the last step
  // normalisation leaves the lone delimiter alone and the cached header goes in front, 5 + 2 = 7
  // bytes, whereas the same bytes were refused in step two.
  const Step steps[] = {
      {"a key frame without header, none cached yet", EncodedFrameType::Key, Concat({td, frame}), frame},
      {"a key frame made only of a delimiter, none cached", EncodedFrameType::Key, td, std::nullopt},
      {"a key frame with its header: cached", EncodedFrameType::Key, Concat({td, seq, frame}), Concat({seq, frame})},
      {"a delta frame never gets it", EncodedFrameType::Delta, Concat({td, frame}), frame},
      {"a key frame without header gets the cached one", EncodedFrameType::Key, Concat({td, frame}),
       Concat({seq, frame})},
      {"a delta frame of a delimiter only is refused", EncodedFrameType::Delta, td, std::nullopt},
      {"a key frame of a delimiter only gets the header", EncodedFrameType::Key, td, Concat({seq, td})},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Serves both outcomes: after a refusal the count must not have grown, and after a success it
    // is the index of the new image.
    const size_t before = av1.sink.got.size();
    const int result = av1.Encode(Buffer(EncodedVideoCodec::AV1, s.type, s.in));
    if (!s.sent) {
      EXPECT_EQ(result, -4);
      EXPECT_EQ(av1.sink.got.size(), before);
      EXPECT_EQ(log.Count(lumeric::LS_ERROR, "PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize"), 1);
      // Cleared so that the count of one also holds for the next refused step.
      log.Clear();
      continue;
    }
    ASSERT_EQ(result, 0);
    ASSERT_EQ(av1.sink.got.size(), before + 1);
    EXPECT_EQ(ToHex(av1.sink.Bytes(before)), ToHex(*s.sent));
  }
  // A new initialisation forgets the cached header.
  lumeric::VideoCodec codec;
  codec.codec_type = VideoCodecType::kAV1;
  ASSERT_EQ(av1.encoder->InitEncode(&codec, {}), 0);
  // The last step sent these same bytes with the header in front, so -4 here means the cache is
  // empty. A lost callback would have given -7 instead.
  EXPECT_EQ(av1.Encode(Buffer(EncodedVideoCodec::AV1, EncodedFrameType::Key, td)), -4);
}

}  // namespace
}  // namespace velmora_ffi
