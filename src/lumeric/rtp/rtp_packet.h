// An RTP packet as we send it: the fixed header, header extensions in the one-byte form (ids 1-14,
// values of 1-16 bytes) or, when one does not fit it, the two-byte form, and the payload. Also the
// reader a receiver (and our tests) uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumeric {

inline constexpr char kRtpExtMid[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr char kRtpExtRid[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr char kRtpExtRepairedRid[] = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr char kRtpExtAbsSendTime[] = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr char kRtpExtTransportSequenceNumber[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr char kRtpExtDependencyDescriptor[] =
    "https://aomediacodec.github.io/av1-rtp-spec/#dependency-descriptor-rtp-header-extension";

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

struct RtpExtensionValue {
  int id = 0;
  std::vector<uint8_t> value;
};

// Builds the packet's bytes. Ids must be 1-255 and values at most 255 bytes; others are refused.
class RtpPacketBuilder {
 public:
  explicit RtpPacketBuilder(const RtpHeader& header) : header_(header) {}
  bool AddExtension(int id, std::span<const uint8_t> value);
  bool AddExtension(int id, std::string_view text) {
    return AddExtension(id, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  std::vector<uint8_t> Build(std::span<const uint8_t> payload) const;

 private:
  RtpHeader header_;
  std::vector<RtpExtensionValue> extensions_;
};

struct ParsedRtpPacket {
  RtpHeader header;
  std::vector<RtpExtensionValue> extensions;
  std::vector<uint8_t> payload;
  const RtpExtensionValue* Find(int id) const;
};
// None for what is not an RTP version 2 packet or runs past its end.
std::optional<ParsedRtpPacket> ParseRtpPacket(std::span<const uint8_t> packet);

// abs-send-time: seconds in 6.18 fixed point, 24 bits, of a monotonic time.
std::vector<uint8_t> AbsSendTime(int64_t time_us);
// Transport-wide sequence number: 16 bits, big-endian.
std::vector<uint8_t> TransportSequenceNumber(uint16_t number);

}  // namespace lumeric
