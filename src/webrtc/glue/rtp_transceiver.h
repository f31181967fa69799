// Glue of lumeric's transceivers, senders and receivers. Each holds the runtime, the native object
// and the native peer connection (so the connection outlives every handle), plus the connection's
// observer gate (so that no event reaches an observer that is gone).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumeric/api/peer_connection.h"
#include "lumeric/api/rtp_transceiver.h"
#include "webrtc/glue/bridge.h"

namespace velmora_ffi {

class RtcRuntime;
class MediaStreamTrack;
class MediaStream;

// What every glue object of one peer connection holds. Released in reverse order: the connection
// first, the gate it calls last.
struct PeerRefs {
  std::shared_ptr<void> observer_gate;
  std::shared_ptr<RtcRuntime> runtime;
  lumeric::scoped_refptr<lumeric::PeerConnectionInterface> peer_connection;
};

class RtpSender {
 public:
  RtpSender(PeerRefs refs, lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender)
      : refs_(std::move(refs)), sender_(std::move(sender)) {}
  std::shared_ptr<MediaStreamTrack> track() const;
  RtpParameters get_parameters() const;
  // Throws the error text of a refusal.
  void set_parameters(const RtpParameters& parameters) const;
  const lumeric::scoped_refptr<lumeric::RtpSenderInterface>& native() const { return sender_; }

 private:
  PeerRefs refs_;
  lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender_;
};

class RtpReceiver {
 public:
  RtpReceiver(PeerRefs refs, lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver)
      : refs_(std::move(refs)), receiver_(std::move(receiver)) {}
  std::shared_ptr<MediaStreamTrack> track() const;
  std::vector<std::shared_ptr<MediaStream>> streams() const;
  RtpParameters get_parameters() const;
  const lumeric::scoped_refptr<lumeric::RtpReceiverInterface>& native() const { return receiver_; }

 private:
  PeerRefs refs_;
  lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver_;
};

class RtpTransceiver {
 public:
  RtpTransceiver(PeerRefs refs, lumeric::scoped_refptr<lumeric::RtpTransceiverInterface> transceiver)
      : refs_(std::move(refs)), transceiver_(std::move(transceiver)) {}
  // Empty when there is none.
  std::string mid() const;
  uint32_t direction() const { return static_cast<uint32_t>(transceiver_->direction()); }
  // A new glue object each call.
  std::shared_ptr<RtpSender> sender() const;
  std::shared_ptr<RtpReceiver> receiver() const;
  // Throws the error text of a refusal.
  void set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) const;

 private:
  PeerRefs refs_;
  lumeric::scoped_refptr<lumeric::RtpTransceiverInterface> transceiver_;
};

}  // namespace velmora_ffi
