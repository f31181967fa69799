// A video sender's encoder preference as the native half carries it: the parameter
// "x-velmora-video-encoder-backend" of the video format the native library asks the encoder factory
// for, and the fixed selector that puts it there.
//
// The selector asks once for the current encoder's format with the preferred backend, on the first
// bitrate or resolution report after an encoder without it was reported; a broken encoder is always
// answered with that format, so that the factory can choose again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lumeric/api/video/video_encoder_selector.h"
#include "lumeric/api/video/video_format.h"

namespace lumeric {
class RtpSenderInterface;
}

namespace velmora_ffi {

inline constexpr char kVideoEncoderBackendKey[] = "x-velmora-video-encoder-backend";

// Backend numbers (0 auto ... 6 pre-encoded); the safe enumeration holds exactly these.
inline constexpr uint32_t kBackendAuto = 0;
inline constexpr uint32_t kBackendSoftware = 1;
inline constexpr uint32_t kBackendHardware = 2;
inline constexpr uint32_t kBackendNvenc = 3;
inline constexpr uint32_t kBackendVaapi = 4;
inline constexpr uint32_t kBackendVideoToolbox = 5;
inline constexpr uint32_t kBackendPreEncoded = 6;

// "auto", "software", "hardware", "nvenc", "vaapi", "videotoolbox", "preencoded".
const char* VideoEncoderBackendText(uint32_t backend);
// The backend a format asks for (1 to 6), compared exactly; missing, "auto" or any other text: none.
std::optional<uint32_t> VideoEncoderBackendOf(const lumeric::SdpVideoFormat& format);
// A copy of the format with the parameter set to the backend's text.
lumeric::SdpVideoFormat WithVideoEncoderBackend(lumeric::SdpVideoFormat format, uint32_t backend);
// A copy of the format without the parameter.
lumeric::SdpVideoFormat WithoutVideoEncoderBackend(lumeric::SdpVideoFormat format);

// The selector a sender installs for a backend other than auto.
std::unique_ptr<lumeric::VideoEncoderSelectorInterface> CreateFixedVideoEncoderSelector(uint32_t backend);

// The native half of RtpSender::set_video_encoder_backend: a non-video sender ignores the preference
// with a warning; auto removes any selector; every other backend installs a fixed selector.
void SetVideoEncoderBackend(lumeric::RtpSenderInterface& sender, uint32_t backend);

}  // namespace velmora_ffi
