// What the native peer connections and data channels report to the session: each observer callback
// becomes one RtcEvent in the session's unbounded channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/wire/shared_bytes.h"
#include "runtime/mpsc.h"
#include "webrtc/native/data_channel.h"
#include "webrtc/native/jsep.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::rtc_engine {

using velmora_protocol::SignalTarget;

// debug_name tests for Lossy and takes the rest as Reliable, so a third kind would print as
// Reliable until that test is widened.
enum class DataPacketKind : uint8_t { Lossy = 0, Reliable = 1 };
std::string_view debug_name(DataPacketKind kind);
std::string_view debug_name(SignalTarget target);

namespace rtc_event {
// The target is carried along because a candidate alone does not tell which peer connection
// gathered it.
struct IceCandidate {
  velmora::webrtc::IceCandidate ice_candidate;
  SignalTarget target;
};
struct ConnectionChange {
  webrtc::PeerConnectionState state;
  SignalTarget target;
};
// For the labels "_lossy" and "_reliable" the message handler is attached before this event is
// sent, so Data events do not depend on its being processed.
struct DataChannel {
  velmora::webrtc::DataChannel data_channel;
  SignalTarget target;
};
struct Offer {
  webrtc::SessionDescription offer;
  SignalTarget target;
};
struct Track {
  std::vector<webrtc::MediaStream> streams;
  webrtc::MediaStreamTrack track;
  webrtc::RtpTransceiver transceiver;
  SignalTarget target;
};
struct Data {
  velmora_protocol::SharedBytes data;  // the received message; a decoded payload shares it
  bool binary;
  DataPacketKind kind;
};
// The callback supplies sent; amount is read from the channel when the callback runs, so the two
// are separate readings.
struct DataChannelBufferedAmountChange {
  uint64_t sent;
  uint64_t amount;
  DataPacketKind kind;
};
}  // namespace rtc_event

struct RtcEvent {
  std::variant<rtc_event::IceCandidate, rtc_event::ConnectionChange, rtc_event::DataChannel, rtc_event::Offer,
               rtc_event::Track, rtc_event::Data, rtc_event::DataChannelBufferedAmountChange>
      value;
  std::string debug_string() const;
};

using RtcEmitter = runtime::mpsc::UnboundedSender<RtcEvent>;
using RtcEvents = runtime::mpsc::UnboundedReceiver<RtcEvent>;

}  // namespace velmora::rtc_engine
