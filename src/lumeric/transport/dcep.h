// The messages of the data channel open protocol (DCEP), carried with PPID 50 on the channel's own
// stream: DATA_CHANNEL_OPEN names the channel's label, protocol and reliability; DATA_CHANNEL_ACK
// answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeric/transport/sctp_transport.h"

namespace lumeric::transport {

struct DcepMessage {
  enum class Kind { kAck, kOpen };
  Kind kind = Kind::kAck;
  // Of an open message: the label, and the channel as the peer asks for it (ordered, protocol,
  // retransmit limit, clamped to what the channel's fields hold); id and negotiated are left alone.
  std::string label;
  DataChannelInit init;
};

// None for a message we do not take: empty, of another type, shorter than its lengths say, or of an
// unknown channel type. Bytes after an open message's label and protocol are ignored.
std::optional<DcepMessage> ParseDcepMessage(std::span<const uint8_t> message);

// The open message for a channel (priority normal); label and protocol of at most 65,535 bytes.
std::vector<uint8_t> EncodeDcepOpen(const std::string& label, const DataChannelInit& init);
std::vector<uint8_t> EncodeDcepAck();

}  // namespace lumeric::transport
