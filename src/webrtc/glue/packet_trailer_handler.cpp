/*
 * Each factory function creates a transformer for its direction, installs it, and wraps it in a
 * handler that holds only the matching sender or receiver, the other reference being null.
 */
#include "webrtc/glue/packet_trailer_handler.h"

namespace velmora_ffi {

std::shared_ptr<PacketTrailerHandler> PacketTrailerHandler::ForSender(
    std::shared_ptr<const void> runtime, lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender) {
  auto transformer = PacketTrailerTransformer::Create(PacketTrailerTransformer::kSend);
  // `sender` must not be null. The transformer is passed unmoved, as the handler takes over this
  // reference next.
  sender->SetFrameTransformer(transformer);
  return std::make_shared<PacketTrailerHandler>(std::move(runtime), std::move(transformer), std::move(sender), nullptr);
}

std::shared_ptr<PacketTrailerHandler> PacketTrailerHandler::ForReceiver(
    std::shared_ptr<const void> runtime, lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver) {
  auto transformer = PacketTrailerTransformer::Create(PacketTrailerTransformer::kReceive);
  receiver->SetFrameTransformer(transformer);
  return std::make_shared<PacketTrailerHandler>(std::move(runtime), std::move(transformer), nullptr,
                                                std::move(receiver));
}

}  // namespace velmora_ffi
