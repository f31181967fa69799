// The hook between the encoder and the packetizer (and, on receive, between reassembly and the
// decoder): a transformer sees each encoded frame and hands it back, changed, later or not at all,
// through the callback it was given for the frame's SSRC (or the single callback).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeric/base/ref_count.h"

namespace lumeric {

class TransformableFrameInterface {
 public:
  virtual ~TransformableFrameInterface() = default;
  virtual std::span<const uint8_t> GetData() const = 0;
  virtual void SetData(std::span<const uint8_t> data) = 0;  // replaces the whole payload
  virtual uint32_t GetSsrc() const = 0;
  virtual uint32_t GetTimestamp() const = 0;
  virtual std::string GetMimeType() const = 0;
  // The capture time in µs, truncated to whole milliseconds.
  virtual std::optional<int64_t> CaptureTime() const = 0;
};

class TransformedFrameCallback : public RefCountInterface {
 public:
  virtual void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) = 0;
  virtual void StartShortCircuiting() {}
};

class FrameTransformerInterface : public RefCountInterface {
 public:
  virtual void Transform(std::unique_ptr<TransformableFrameInterface> frame) = 0;
  virtual void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback>) {}
  virtual void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback>, uint32_t /*ssrc*/) {}
  virtual void UnregisterTransformedFrameCallback() {}
  virtual void UnregisterTransformedFrameSinkCallback(uint32_t /*ssrc*/) {}
};

// An encoded video frame on its way to the packetizer.
class TransformableVideoFrame : public TransformableFrameInterface {
 public:
  TransformableVideoFrame(std::vector<uint8_t> data, uint32_t ssrc, uint32_t rtp_timestamp, std::string mime_type,
                          std::optional<int64_t> capture_time_us, bool key_frame)
      : data_(std::move(data)), ssrc_(ssrc), rtp_timestamp_(rtp_timestamp), mime_type_(std::move(mime_type)),
        capture_time_us_(capture_time_us ? std::optional<int64_t>(*capture_time_us / 1000 * 1000) : std::nullopt),
        key_frame_(key_frame) {}
  std::span<const uint8_t> GetData() const override { return data_; }
  void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return rtp_timestamp_; }
  std::string GetMimeType() const override { return mime_type_; }
  std::optional<int64_t> CaptureTime() const override { return capture_time_us_; }
  bool IsKeyFrame() const { return key_frame_; }

 private:
  std::vector<uint8_t> data_;
  uint32_t ssrc_;
  uint32_t rtp_timestamp_;
  std::string mime_type_;
  std::optional<int64_t> capture_time_us_;
  bool key_frame_;
};

}  // namespace lumeric
