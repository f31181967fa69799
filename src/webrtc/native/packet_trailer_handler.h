// The packet trailer handler as the room logic holds it: a handle on the native handler of one video
// sender or receiver, with the setters of its enabled flag and of its two timing observers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora_ffi {
class PacketTrailerHandler;
struct TrailerTimingReport;
}  // namespace velmora_ffi

namespace velmora::webrtc {

class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;

// Sender: 0 the source hands the frame on, 1 the encoded frame enters the transformer, 2 it leaves for
// the packetizer. Receiver: 0 the trailer was handled, 1 the frame leaves towards decoding.
enum class TrailerTimingStage : uint32_t { Stage0 = 0, Stage1 = 1, Stage2 = 2 };

struct TrailerTimingReport {
  TrailerTimingStage stage = TrailerTimingStage::Stage0;
  int64_t timestamp_us = 0;  // wall clock, µs since the Unix epoch
  uint64_t user_timestamp = 0;
  std::optional<uint32_t> frame_id;  // absent when the frame had none
  bool operator==(const TrailerTimingReport&) const = default;
};

// Stage numbers 0 and 1 as they are, every other as 2; frame id 0 as absent.
TrailerTimingReport trailer_timing_report_from_native(const velmora_ffi::TrailerTimingReport& report);

// Called synchronously on the native thread that passes the point; keep it short.
class PublishTimingObserver {
 public:
  virtual ~PublishTimingObserver() = default;
  virtual void on_publish_timing(const TrailerTimingReport& report) = 0;
};

class SubscribeTimingObserver {
 public:
  virtual ~SubscribeTimingObserver() = default;
  virtual void on_subscribe_timing(const TrailerTimingReport& report) = 0;
};

class PacketTrailerHandler {
 public:
  // A handle over a native handler; an empty one is a broken invariant.
  explicit PacketTrailerHandler(std::shared_ptr<velmora_ffi::PacketTrailerHandler> native);

  // A handler whose transformer (enabled, no timing reports) is installed at once on the video sender,
  // between its encoder and its packetizer, or on the video receiver, between its depacketizer and its
  // decoder. It keeps the factory's native threads alive as long as it is held.
  static PacketTrailerHandler new_for_rtp_sender(const PeerConnectionFactory& factory, const RtpSender& sender);
  static PacketTrailerHandler new_for_rtp_receiver(const PeerConnectionFactory& factory, const RtpReceiver& receiver);

  // Takes effect from the next frame.
  void set_enabled(bool enabled) const;
  // With an observer: replaces and releases any earlier one and turns reports on; without: releases the
  // stored one and turns them off.
  void set_publish_timing_observer(std::shared_ptr<PublishTimingObserver> observer) const;
  void set_subscribe_timing_observer(std::shared_ptr<SubscribeTimingObserver> observer) const;

  const std::shared_ptr<velmora_ffi::PacketTrailerHandler>& native() const { return native_; }

 private:
  std::shared_ptr<velmora_ffi::PacketTrailerHandler> native_;
};

}  // namespace velmora::webrtc
