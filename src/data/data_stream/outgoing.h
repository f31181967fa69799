// The sending side of data streams: one text becomes stream packets, handed one at a time to the
// room's packet-forwarding task, which publishes them on the reliable data channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_stream/readers.h"
#include "data/data_stream/stream_info.h"
#include "protocol/messages/enums.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"

namespace velmora::data_stream {

// One packet for the room to publish, and where its answer goes.
struct PacketReply {
  bool success = false;
};
struct PacketRequest {
  velmora_protocol::DataPacket packet;
  runtime::oneshot::Sender<PacketReply> reply;
};
using PacketRequestSender = runtime::mpsc::UnboundedSender<PacketRequest>;
using PacketRequestReceiver = runtime::mpsc::Receiver<PacketRequest>;

// The sending end goes to the outgoing manager; the room's forwarding task serves the receiving end
// one request at a time and answers each.
std::pair<PacketRequestSender, PacketRequestReceiver> create_packet_request_channel();

// What the room tells the sending side about its remote participants.
class DestinationInfoProvider {
 public:
  virtual ~DestinationInfoProvider() = default;
  // 0 when the room has no remote participant of that identity.
  virtual int32_t client_protocol(const std::string& identity) const = 0;
  // Empty when the room has no remote participant of that identity.
  virtual std::vector<velmora_protocol::ClientCapability> capabilities(const std::string& identity) const = 0;
  virtual std::vector<std::string> remote_identities() const = 0;
};

struct TextStreamOptions {
  std::string topic;
  std::vector<std::string> destination_identities;
  std::vector<std::string> attached_stream_ids;
  std::optional<std::string> stream_id;
  std::optional<std::string> reply_to_stream_id;
  std::optional<std::string> sender_identity;
  std::optional<int32_t> version;
  Attributes attributes;
  std::optional<bool> generated;
  std::optional<bool> compress;
  std::optional<StreamOperationType> operation_type;
};

using VoidResult = runtime::Outcome<void, StreamError>;

// One request on the packet channel: Internal when the channel or the reply is gone, SendFailed when
// the room could not publish the packet.
runtime::Task<VoidResult> send_packet(const PacketRequestSender& sender, velmora_protocol::DataPacket packet);

// One open stream in the full form: header sent, then chunks, then the trailer. Destroying a stream
// that was not closed sends its trailer from a task on the current thread's runtime (none without one).
class RawStream {
 public:
  static runtime::Task<runtime::Outcome<RawStream, StreamError>> open(StreamInfo info,
                                                                       std::vector<std::string> destinations,
                                                                       std::optional<std::string> sender_identity,
                                                                       PacketRequestSender packet_sender);
  RawStream(RawStream&& other) noexcept;
  RawStream& operator=(RawStream&&) = delete;
  ~RawStream();

  runtime::Task<VoidResult> write_chunk(Bytes content);
  runtime::Task<VoidResult> close();

  uint64_t chunk_index() const { return chunk_index_; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  const std::string& stream_id() const { return stream_id_; }

 private:
  RawStream(std::string stream_id, std::vector<std::string> destinations, std::optional<std::string> sender,
            PacketRequestSender packet_sender);
  velmora_protocol::DataPacket trailer_packet() const;
  velmora_protocol::DataPacket addressed(velmora_protocol::DataPacket p) const;

  uint64_t chunk_index_ = 0;
  uint64_t bytes_sent_ = 0;
  std::string stream_id_;
  std::vector<std::string> destinations_;
  std::optional<std::string> sender_identity_;
  std::optional<PacketRequestSender> packet_sender_;  // empty once moved from
  bool closed_ = false;
};

struct DeflateSupport {
  bool single_packet = false;
  bool compression = false;
};

// Raw deflate (no wrapper), level 6, with its final block.
runtime::Outcome<Bytes, StreamError> compress_deflate_raw(std::string_view text);
// Inflates a whole raw-deflate buffer; Decompression when it is not one, PayloadTooLarge above `limit`.
runtime::Outcome<Bytes, StreamError> inflate_deflate_raw(const Bytes& compressed, uint64_t limit);
// Cuts of a UTF-8 text into chunks of at most 15000 bytes that never split a character: the length of
// each chunk in order.
std::vector<std::size_t> utf8_chunk_lengths(std::string_view text);

class OutgoingStreamManager {
 public:
  OutgoingStreamManager(PacketRequestSender packet_sender, std::shared_ptr<const DestinationInfoProvider> provider)
      : packet_sender_(std::move(packet_sender)), provider_(std::move(provider)) {}

  runtime::Task<runtime::Outcome<TextStreamInfo, StreamError>> send_text(std::string text, TextStreamOptions options);
  DeflateSupport destinations_support_deflate(const std::vector<std::string>& destinations) const;

 private:
  PacketRequestSender packet_sender_;
  std::shared_ptr<const DestinationInfoProvider> provider_;
};

// The stream information of one text stream (the timestamp is the wall clock now).
std::pair<StreamInfo, TextContent> build_text_stream_info(const TextStreamOptions& options, std::string stream_id,
                                                          uint64_t total_length, Bytes content,
                                                          Compression compression);

}  // namespace velmora::data_stream
