/*
 * Connects the native packet trailer handler to the application's observers. A handler is made for
 * a sender or a receiver from the factory's runtime and the native object, and its setters then
 * act straight on that native handler. Timing reports come back the other way: the native side
 * calls a stored closure, which converts the report and hands it to the observer.
 */
#include "webrtc/native/packet_trailer_handler.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/native/peer_connection_factory.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::webrtc {

TrailerTimingReport trailer_timing_report_from_native(const velmora_ffi::TrailerTimingReport& report) {
  TrailerTimingReport out;
  // A stage of 0 or 1 maps to itself; 2, but also 7, gives Stage2, so an unexpected number never
  // stops the process.
  out.stage = report.stage == 0   ? TrailerTimingStage::Stage0
              : report.stage == 1 ? TrailerTimingStage::Stage1
                                  : TrailerTimingStage::Stage2;
  out.timestamp_us = report.timestamp_us;
  out.user_timestamp = report.user_timestamp;
  // The optional stays empty for 0, so a reader needs no special number for a missing id.
  if (report.frame_id != 0) out.frame_id = report.frame_id;
  return out;
}

PacketTrailerHandler::PacketTrailerHandler(std::shared_ptr<velmora_ffi::PacketTrailerHandler> native)
    : native_(std::move(native)) {
  // Checked once at construction, which lets the setters use native_ without testing it.
  if (!native_) lumeric::Fatal("PacketTrailerHandler");
}

PacketTrailerHandler PacketTrailerHandler::new_for_rtp_sender(const PeerConnectionFactory& factory,
                                                              const RtpSender& sender) {
  return PacketTrailerHandler(
      velmora_ffi::PacketTrailerHandler::ForSender(factory.glue()->runtime(), sender.glue()->native()));
}

PacketTrailerHandler PacketTrailerHandler::new_for_rtp_receiver(const PeerConnectionFactory& factory,
                                                                const RtpReceiver& receiver) {
  return PacketTrailerHandler(
      velmora_ffi::PacketTrailerHandler::ForReceiver(factory.glue()->runtime(), receiver.glue()->native()));
}

void PacketTrailerHandler::set_enabled(bool enabled) const { native_->set_enabled(enabled); }

// The boxed observers (the publish and subscribe wrappers) hold the application's observer and turn
// each native report into the safe record.
void PacketTrailerHandler::set_publish_timing_observer(std::shared_ptr<PublishTimingObserver> observer) const {
  // An empty observer must be passed on as a null callback; wrapped in the closure, it would be
  // called through a null pointer at the first report.
  if (!observer) {
    native_->set_publish_timing_observer(nullptr);
    return;
  }
  // The closure owns a share of the observer, so the observer lives at least as long as the native
  // side keeps this callback, even if the application drops its own pointer.
  native_->set_publish_timing_observer(std::make_shared<const velmora_ffi::TrailerTimingCallback>(
      [observer = std::move(observer)](const velmora_ffi::TrailerTimingReport& r) {
        observer->on_publish_timing(trailer_timing_report_from_native(r));
      }));
}

void PacketTrailerHandler::set_subscribe_timing_observer(std::shared_ptr<SubscribeTimingObserver> observer) const {
  if (!observer) {
    native_->set_subscribe_timing_observer(nullptr);
    return;
  }
  // The same ownership as for publishing, but in a separate native slot: setting one observer
  // leaves the other in place.
  native_->set_subscribe_timing_observer(std::make_shared<const velmora_ffi::TrailerTimingCallback>(
      [observer = std::move(observer)](const velmora_ffi::TrailerTimingReport& r) {
        observer->on_subscribe_timing(trailer_timing_report_from_native(r));
      }));
}

}  // namespace velmora::webrtc
