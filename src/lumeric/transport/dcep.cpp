/*
 * Converts between DCEP messages and their bytes. An open message is a fixed 12-byte header with
 * big-endian numbers, followed by the label and the protocol. The parser checks the sizes before
 * it reads each part, and the encoder writes the same layout.
 */
#include "lumeric/transport/dcep.h"

#include <algorithm>

namespace lumeric::transport {
namespace {

// Message types and channel types.
constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;
constexpr uint8_t kChannelReliable = 0x00;
constexpr uint8_t kChannelPartialRexmit = 0x01;
constexpr uint8_t kChannelPartialTimed = 0x02;
constexpr uint8_t kChannelUnorderedBit = 0x80;
// Message type 1, channel type 1, priority 2, reliability 4, label length 2, protocol length 2.
constexpr size_t kOpenHeader = 12;

}  // namespace

std::optional<DcepMessage> ParseDcepMessage(std::span<const uint8_t> message) {
  if (message.empty()) return std::nullopt;
  DcepMessage out;
  // A fresh DcepMessage already has kind kAck.
  if (message[0] == kDcepAck) return out;
  if (message[0] != kDcepOpen || message.size() < kOpenHeader) return std::nullopt;
  out.kind = DcepMessage::Kind::kOpen;
  const uint8_t type = message[1];
  const uint32_t reliability = (uint32_t(message[4]) << 24) | (uint32_t(message[5]) << 16) |
                               (uint32_t(message[6]) << 8) | uint32_t(message[7]);
  const size_t label_length = (size_t(message[8]) << 8) | message[9];
  const size_t protocol_length = (size_t(message[10]) << 8) | message[11];
  // Both lengths are at most 65,535, so the sum cannot wrap; past this check both subspans lie
  // inside the message.
  if (message.size() < kOpenHeader + label_length + protocol_length) return std::nullopt;
  // The top bit carries the order and the rest the kind: 0x81 is unordered with a retransmit
  // limit.
  out.init.ordered = (type & kChannelUnorderedBit) == 0;
  switch (type & ~kChannelUnorderedBit) {
    case kChannelReliable:
      break;
    case kChannelPartialRexmit:
      // A peer's 70,000 becomes 65,535.
      out.init.max_retransmits = static_cast<int>(std::min<uint32_t>(reliability, 65535));
      break;
    case kChannelPartialTimed:
      // Capped at the largest int, so the cast cannot turn negative.
      out.init.max_retransmit_time = static_cast<int>(std::min<uint32_t>(reliability, 0x7fffffff));
      break;
    default:
      return std::nullopt;
  }
  const auto label = message.subspan(kOpenHeader, label_length);
  const auto protocol = message.subspan(kOpenHeader + label_length, protocol_length);
  out.label.assign(label.begin(), label.end());
  out.init.protocol.assign(protocol.begin(), protocol.end());
  return out;
}

std::vector<uint8_t> EncodeDcepOpen(const std::string& label, const DataChannelInit& init) {
  uint8_t type = kChannelReliable;
  uint32_t reliability = 0;
  // A channel has one reliability type, so the retransmit count wins if both limits are set.
  if (init.max_retransmits) {
    type = kChannelPartialRexmit;
    reliability = static_cast<uint32_t>(*init.max_retransmits);
  } else if (init.max_retransmit_time) {
    type = kChannelPartialTimed;
    reliability = static_cast<uint32_t>(*init.max_retransmit_time);
  }
  if (!init.ordered) type |= kChannelUnorderedBit;
  std::vector<uint8_t> out = {kDcepOpen, type, 0x01, 0x00};  // priority 256 (normal)
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(reliability >> shift));
  // High byte first: a label of 300 bytes gives 0x01, 0x2C.
  out.push_back(static_cast<uint8_t>(label.size() >> 8));
  out.push_back(static_cast<uint8_t>(label.size()));
  out.push_back(static_cast<uint8_t>(init.protocol.size() >> 8));
  out.push_back(static_cast<uint8_t>(init.protocol.size()));
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), init.protocol.begin(), init.protocol.end());
  return out;
}

std::vector<uint8_t> EncodeDcepAck() { return {kDcepAck}; }

}  // namespace lumeric::transport
