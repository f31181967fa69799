// The encoder interface the send path drives: initialise with codec settings, register the callback
// for encoded images, encode frames (with key-frame requests), follow rate changes, release.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/base/environment.h"
#include "lumeric/api/video/video_format.h"
#include "lumeric/api/video/video_frame.h"

namespace lumeric {

// Failures are negative. The decoder interface adds a positive code, 4, for a frame that was taken
// while a key frame is needed, so "not OK" and "failed" are different tests.
inline constexpr int WEBRTC_VIDEO_CODEC_OK = 0;
inline constexpr int WEBRTC_VIDEO_CODEC_ERROR = -1;
inline constexpr int WEBRTC_VIDEO_CODEC_ERR_PARAMETER = -4;
inline constexpr int WEBRTC_VIDEO_CODEC_UNINITIALIZED = -7;

enum class VideoFrameType { kEmptyFrame = 0, kVideoFrameKey = 3, kVideoFrameDelta = 4 };
enum class VideoContentType { kUnspecified = 0, kScreenshare = 1 };

// Holds the bytes of one encoded image and gives const access only, so several holders of a
// reference can read the same buffer without copying it.
class EncodedImageBuffer : public RefCountInterface {
 public:
  // Takes the vector by value and moves it on; a caller that passes an rvalue hands its bytes over
  // without a copy.
  static scoped_refptr<EncodedImageBuffer> Create(std::vector<uint8_t> bytes) {
    return make_ref_counted<EncodedImageBuffer>(std::move(bytes));
  }
  explicit EncodedImageBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Copying an image copies the reference to its payload, not the payload, so the copies share one
// buffer. The default frame type is delta: an encoder has to mark its key frames itself.
struct EncodedImage {
  int encoded_width = 0;
  int encoded_height = 0;
  uint32_t rtp_timestamp = 0;
  int64_t ntp_time_ms = 0;
  int64_t capture_time_ms = 0;
  VideoRotation rotation = kVideoRotation_0;
  int simulcast_index = 0;
  VideoFrameType frame_type = VideoFrameType::kVideoFrameDelta;
  VideoContentType content_type = VideoContentType::kUnspecified;
  // Signed, so that the unset value -1 can be told from a quantiser of 0.
  int qp = -1;
  scoped_refptr<EncodedImageBuffer> data;
  // A missing buffer and an empty one both report 0, so a non-zero size also proves that data is
  // not null.
  size_t size() const { return data ? data->size() : 0; }
};

// The values are the numbers of the SDP packetization-mode parameter, so they must stay as they
// are if the entries are reordered.
enum class H264PacketizationMode { NonInterleaved = 1, SingleNalUnit = 0 };

// The codec parts are ordinary members, not a union: each one exists with its defaults whatever
// codec_type says, and a reader has to choose by codec_type.
struct CodecSpecificInfo {
  VideoCodecType codec_type = VideoCodecType::kGeneric;
  bool end_of_picture = true;
  struct {
    bool non_reference = false;
    int temporal_idx = 0;
    bool layer_sync = false;
    int key_idx = -1;
  } vp8;
  struct {
    bool first_frame_in_picture = true;
    bool inter_pic_predicted = false;
    bool ss_data_available = false;
    int temporal_idx = 0;
    bool temporal_up_switch = true;
    bool inter_layer_predicted = false;
    int num_spatial_layers = 1;
    int width = 0, height = 0;  // of the single spatial layer, with the scalability structure
    int num_ref_pics = 0;
  } vp9;
  // Temporal layering, for every codec: the stream's layer count and this frame's place in the repeating
  // pattern (see temporal_layers.h); its layer is TemporalPatternAt(num_layers, index_in_pattern).
  struct {
    int num_layers = 1;
    // With num_layers 3, index 2 means a layer-1 frame that predicts from the base frame two back.
    int index_in_pattern = 0;
  } temporal;
  struct {
    H264PacketizationMode packetization_mode = H264PacketizationMode::NonInterleaved;
  } h264;
};

class EncodedImageCallback {
 public:
  struct Result {
    enum Error { OK, ERROR_SEND_FAILED };
    Error error = OK;
    uint32_t frame_id = 0;
  };
  virtual ~EncodedImageCallback() = default;
  virtual Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) = 0;
};

enum class VideoCodecMode { kRealtimeVideo, kScreensharing };

// What the encoder is set up with; rates in kbit/s.
struct VideoCodec {
  VideoCodecType codec_type = VideoCodecType::kGeneric;
  int width = 0;
  int height = 0;
  int start_bitrate_kbps = 0;
  int max_bitrate_kbps = 0;
  int min_bitrate_kbps = 0;
  int max_framerate = 30;
  VideoCodecMode mode = VideoCodecMode::kRealtimeVideo;
  std::optional<ScalabilityMode> scalability_mode;
  // Simulcast: one entry per encoding, lowest resolution first; empty for a single stream.
  struct SimulcastStream {
    int width = 0;
    int height = 0;
    int max_framerate = 30;
    int min_bitrate_kbps = 0;
    int target_bitrate_kbps = 0;
    int max_bitrate_kbps = 0;
    // A flag rather than removal from the list, so switching an encoding off leaves the positions
    // of the others unchanged.
    bool active = true;
  };
  std::vector<SimulcastStream> simulcast_streams;
};

class VideoEncoder {
 public:
  struct Settings {
    int number_of_cores = 1;
    size_t max_payload_size = 1200;
  };
  struct RateControlParameters {
    // In bit/s, unlike the kbit/s fields of VideoCodec: 300 there is 300000 here.
    uint32_t bitrate_bps = 0;  // the sum of the allocation
    double framerate_fps = 0;
  };
  struct EncoderInfo {
    bool scaling_settings_on = false;
    bool supports_native_handle = false;
    std::string implementation_name = "unknown";
    bool is_hardware_accelerated = false;
    bool supports_simulcast = false;
    std::vector<VideoFrameBuffer::Type> preferred_pixel_formats = {VideoFrameBuffer::Type::kI420};
  };

  virtual ~VideoEncoder() = default;
  virtual int InitEncode(const VideoCodec* codec_settings, const Settings& settings) = 0;
  virtual int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int Release() = 0;
  // frame_types may hold several entries; KeyFrameRequested answers true if at least one is a key
  // frame and reads null as no request.
  virtual int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) = 0;
  virtual void SetRates(const RateControlParameters& parameters) = 0;
  // Empty by default, as is the RTT update below, so an encoder that does not adapt to network
  // feedback need not override either.
  virtual void OnPacketLossRateUpdate(float) {}
  virtual void OnRttUpdate(int64_t) {}
  virtual EncoderInfo GetEncoderInfo() const = 0;
};

struct CodecSupport {
  bool is_supported = false;
  bool is_power_efficient = false;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  // Falls back to the supported formats; a factory overrides it when the two lists differ.
  virtual std::vector<SdpVideoFormat> GetImplementations() const { return GetSupportedFormats(); }
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                         std::optional<std::string> scalability_mode) const = 0;
  virtual std::unique_ptr<VideoEncoder> Create(const Environment& env, const SdpVideoFormat& format) = 0;
};

// True when the requested frame types ask for a key frame.
bool KeyFrameRequested(const std::vector<VideoFrameType>* frame_types);

}  // namespace lumeric
