// Feeds arbitrary bytes, as a message on the open protocol's PPID, to the reader of the data channel
// open protocol. Nothing may crash; an open message that was read writes out to one that reads back
// to the same channel, and within the bounds the message gave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumeric/transport/dcep.h"
#include "seeds.h"

namespace {

using namespace lumeric::transport;

bool SameChannel(const DcepMessage& a, const DcepMessage& b) {
  return a.kind == b.kind && a.label == b.label && a.init.protocol == b.init.protocol &&
         a.init.ordered == b.init.ordered && a.init.max_retransmits == b.init.max_retransmits &&
         a.init.max_retransmit_time == b.init.max_retransmit_time;
}

}  // namespace

// The open messages of the channels the transport's tests create, and the ack.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  std::vector<Seed> out = {EncodeDcepAck()};
  DataChannelInit reliable;
  reliable.protocol = "proto";
  DataChannelInit lossy;
  lossy.ordered = false;
  lossy.max_retransmits = 0;
  DataChannelInit timed;
  timed.max_retransmit_time = 500;
  out.push_back(EncodeDcepOpen("_reliable", reliable));
  out.push_back(EncodeDcepOpen("_lossy", lossy));
  out.push_back(EncodeDcepOpen("chat \xc3\xa9", timed));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = ParseDcepMessage(std::span(data, size));
  if (!message) return 0;
  if (message->label.size() + message->init.protocol.size() > size) std::abort();
  if (message->kind == DcepMessage::Kind::kAck) {
    if (size == 0 || data[0] != EncodeDcepAck()[0]) std::abort();
    return 0;
  }
  if (message->init.max_retransmits && message->init.max_retransmit_time) std::abort();
  const auto again = ParseDcepMessage(EncodeDcepOpen(message->label, message->init));
  if (!again || !SameChannel(*message, *again)) std::abort();
  return 0;
}
