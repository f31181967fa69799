// The receiving side of data streams: one task per room that owns the open streams, checks chunk
// order, encryption type, length and the size limit, inflates compressed content, and hands each
// stream's content to its reader. Every opened stream, chunk and trailer is reported as an event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "data/data_stream/readers.h"
#include "data/data_stream/stream_info.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace velmora::data_stream {

inline constexpr uint64_t kDefaultMaxPayloadSize = 5'000'000'000ULL;

// Bounds on what the streams of other participants can make this side hold, each far above what a
// sender that keeps the rules comes near; passing one ends that stream alone (or drops that header),
// with a warning:
// - the content one packet may inflate to. A packet carries at most 15000 bytes of content and
//   deflate inflates at most 1032-fold, so no sender's packet comes near it.
inline constexpr uint64_t kMaxInflatedPacketBytes = 16 * 1024 * 1024;
// - the content delivered to a reader that waits unread; past it the stream ends for that reader.
inline constexpr uint64_t kMaxUnreadBytes = 16 * 1024 * 1024;
// - open streams (accepted headers whose stream has not ended), of one sender and in all; a header
//   past either is dropped.
inline constexpr std::size_t kMaxOpenStreamsPerSender = 64;
inline constexpr std::size_t kMaxOpenStreams = 256;
// - the time an open stream may go without a chunk before it is ended.
inline constexpr runtime::Duration kStreamIdleLimit = std::chrono::seconds(60);

struct ReceivedChunk {
  std::string stream_id;
  SharedBytes content;
  uint64_t chunk_index = 0;
  int32_t version = 0;
};
struct ReceivedTrailer {
  std::string stream_id;
  std::string reason;
  Attributes attributes;
};

namespace incoming_input {
struct StreamHeader {
  StreamInfo info;
  EncryptionType encryption_type = EncryptionType::None;
  std::string sender_identity;
};
struct StreamChunk {
  ReceivedChunk chunk;
  EncryptionType encryption_type = EncryptionType::None;
  std::string sender_identity;
};
struct StreamTrailer {
  ReceivedTrailer trailer;
  std::string sender_identity;
};
struct SenderLeft {
  std::string identity;
};
struct Close {};
// Pushed by the manager's own timer when an open stream may have been idle too long.
struct IdleCheck {};
}  // namespace incoming_input
using IncomingStreamInput =
    std::variant<incoming_input::StreamHeader, incoming_input::StreamChunk, incoming_input::StreamTrailer,
                 incoming_input::SenderLeft, incoming_input::Close, incoming_input::IdleCheck>;

namespace incoming_event {
struct TextStreamOpened {
  TextStreamReader reader;
  std::string sender_identity;
};
struct ByteStreamOpened {
  ByteStreamReader reader;
  std::string sender_identity;
};
struct ChunkReceived {
  ReceivedChunk chunk;
  std::string sender_identity;
  std::optional<std::string> topic;
};
struct TrailerReceived {
  ReceivedTrailer trailer;
  std::string sender_identity;
  std::optional<std::string> topic;
};
}  // namespace incoming_event
using IncomingStreamEvent = std::variant<incoming_event::TextStreamOpened, incoming_event::ByteStreamOpened,
                                         incoming_event::ChunkReceived, incoming_event::TrailerReceived>;

// The room's end of the manager's input. The last reference going pushes Close.
class IncomingStreamHandle {
 public:
  explicit IncomingStreamHandle(runtime::mpsc::UnboundedSender<IncomingStreamInput> sender)
      : sender_(std::move(sender)) {}
  ~IncomingStreamHandle();
  IncomingStreamHandle(const IncomingStreamHandle&) = delete;
  IncomingStreamHandle& operator=(const IncomingStreamHandle&) = delete;
  // A non-waiting push; Internal once the manager has ended.
  std::optional<StreamError> push(IncomingStreamInput input) const;

 private:
  runtime::mpsc::UnboundedSender<IncomingStreamInput> sender_;
};

class IncomingStreamManager {
 public:
  struct Created;
  // The task state and the room's two ends. An absent limit means 5,000,000,000 bytes.
  static Created create(std::optional<uint64_t> max_payload_size);

  IncomingStreamManager(IncomingStreamManager&&) noexcept;
  ~IncomingStreamManager();
  // Runs until Close or until every input sender is gone. Streams still open then end plainly, or
  // with Incomplete when fewer bytes than their declared total length arrived. A stream idle for
  // kStreamIdleLimit ends on the way.
  static runtime::Task<void> task(IncomingStreamManager manager);

  struct State;

 private:
  explicit IncomingStreamManager(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct IncomingStreamManager::Created {
  IncomingStreamManager manager;
  std::shared_ptr<IncomingStreamHandle> input;
  runtime::mpsc::Receiver<IncomingStreamEvent> output;
};

}  // namespace velmora::data_stream
