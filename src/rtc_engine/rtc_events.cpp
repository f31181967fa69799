/*
 * Turns an RtcEvent into readable text: debug_string visits the variant, and the overload for the
 * type it holds joins the text of its members with the debug names of its enums.
 */
#include "rtc_engine/rtc_events.h"

namespace velmora::rtc_engine {

std::string_view debug_name(DataPacketKind kind) { return kind == DataPacketKind::Lossy ? "Lossy" : "Reliable"; }
// A two-way choice: a value other than Subscriber prints as Publisher.
std::string_view debug_name(SignalTarget target) {
  return target == SignalTarget::Subscriber ? "Subscriber" : "Publisher";
}

namespace {

// Bytes are written in decimal, so the bytes 1 and 255 give "[1, 255]" and an empty span gives
// "[]". There is no cap, so the text grows with the message.
std::string bytes_debug(std::span<const uint8_t> data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  return out + "]";
}

// std::visit must be able to call this with each alternative of RtcEvent::value, so an event type
// added there needs an overload here before the code compiles.
struct Debug {
  std::string operator()(const rtc_event::IceCandidate& e) const {
    return "IceCandidate { ice_candidate: " + e.ice_candidate.debug_string() +
           ", target: " + std::string(debug_name(e.target)) + " }";
  }
  std::string operator()(const rtc_event::ConnectionChange& e) const {
    return "ConnectionChange { state: " + std::string(debug_name(e.state)) +
           ", target: " + std::string(debug_name(e.target)) + " }";
  }
  std::string operator()(const rtc_event::DataChannel& e) const {
    return "DataChannel { data_channel: " + e.data_channel.debug_string() +
           ", target: " + std::string(debug_name(e.target)) + " }";
  }
  std::string operator()(const rtc_event::Offer& e) const {
    return "Offer { offer: " + e.offer.debug_string() + ", target: " + std::string(debug_name(e.target)) + " }";
  }
  std::string operator()(const rtc_event::Track& e) const {
    std::string streams = "[";
    for (size_t i = 0; i < e.streams.size(); ++i) {
      if (i) streams += ", ";
      streams += e.streams[i].debug_string();
    }
    return "Track { streams: " + streams + "], track: " + e.track.debug_string() +
           ", transceiver: " + e.transceiver.debug_string() + ", target: " + std::string(debug_name(e.target)) +
           " }";
  }
  std::string operator()(const rtc_event::Data& e) const {
    return "Data { data: " + bytes_debug(e.data) + ", binary: " + (e.binary ? "true" : "false") +
           ", kind: " + std::string(debug_name(e.kind)) + " }";
  }
  std::string operator()(const rtc_event::DataChannelBufferedAmountChange& e) const {
    return "DataChannelBufferedAmountChange { sent: " + std::to_string(e.sent) +
           ", amount: " + std::to_string(e.amount) + ", kind: " + std::string(debug_name(e.kind)) + " }";
  }
};

}  // namespace

std::string RtcEvent::debug_string() const { return std::visit(Debug{}, value); }

}  // namespace velmora::rtc_engine
