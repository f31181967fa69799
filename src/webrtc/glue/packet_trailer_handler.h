// The native half of a packet trailer handler: one transformer, installed on one video sender or
// receiver when the handler is made, and the references that keep the native threads and the sender or
// receiver alive as long as the handler is held. The transformer stays installed when the handler goes.
#pragma once

#include <memory>

#include "lumeric/api/rtp_transceiver.h"
#include "webrtc/glue/packet_trailer_transformer.h"

namespace velmora_ffi {

class PacketTrailerHandler {
 public:
  // `runtime` keeps the factory's native threads alive for the handler's life.
  static std::shared_ptr<PacketTrailerHandler> ForSender(std::shared_ptr<const void> runtime,
                                                         lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender);
  static std::shared_ptr<PacketTrailerHandler> ForReceiver(
      std::shared_ptr<const void> runtime, lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver);

  void set_enabled(bool enabled) { transformer_->set_enabled(enabled); }
  void set_publish_timing_observer(std::shared_ptr<const TrailerTimingCallback> observer) {
    transformer_->SetPublishTimingObserver(std::move(observer));
  }
  void set_subscribe_timing_observer(std::shared_ptr<const TrailerTimingCallback> observer) {
    transformer_->SetSubscribeTimingObserver(std::move(observer));
  }

  // What the video source calls for each captured frame.
  void StoreFrameMetadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                          std::span<const uint8_t> user_data) {
    transformer_->StoreFrameMetadata(capture_time_us, user_timestamp, frame_id, user_data);
  }
  void ReportPublishTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
    transformer_->ReportPublishTiming(stage, user_timestamp, frame_id);
  }

  // A new reference, for a chain with the frame cryptor's transformer.
  lumeric::scoped_refptr<PacketTrailerTransformer> transformer() const { return transformer_; }

  PacketTrailerHandler(std::shared_ptr<const void> runtime, lumeric::scoped_refptr<PacketTrailerTransformer> transformer,
                       lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender,
                       lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver)
      : runtime_(std::move(runtime)),
        transformer_(std::move(transformer)),
        sender_(std::move(sender)),
        receiver_(std::move(receiver)) {}

 private:
  const std::shared_ptr<const void> runtime_;
  const lumeric::scoped_refptr<PacketTrailerTransformer> transformer_;
  const lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender_;
  const lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver_;
};

}  // namespace velmora_ffi
