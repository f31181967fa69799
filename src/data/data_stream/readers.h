// The readers of incoming streams: what the incoming manager delivers for one stream, with the
// stream's information built from its header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "data/data_stream/stream_info.h"
#include "runtime/mpsc.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/thread_safety.h"
#include "runtime/watch.h"

namespace velmora::data_stream {

// A UTC date-time: seconds since 1970-01-01T00:00:00Z and the sub-second part. Years -32767 to 32767.
struct UtcDateTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  // From milliseconds since the epoch; the current time when the instant is out of range.
  static UtcDateTime from_millis(int64_t ms);
  static UtcDateTime now();
  // "1969-12-31T23:59:59.999Z" (fraction written only when not zero, as milliseconds or finer).
  std::string to_string() const;
  bool operator==(const UtcDateTime&) const = default;
};

// The attribute map a reader shares with the manager, which merges the trailer's attributes into it.
class SharedAttributes {
 public:
  explicit SharedAttributes(Attributes a) : map_(std::move(a)) {}
  Attributes get() const {
    runtime::BlockingSharedLock lock(mutex_);
    return map_;
  }
  void merge(const Attributes& more) {
    runtime::BlockingLock lock(mutex_);
    for (const auto& [k, v] : more) map_[k] = v;
  }

 private:
  // Merged by the incoming stream manager's task, read by the reader's holders.
  mutable runtime::BlockingSharedMutex mutex_;
  Attributes map_ VX_GUARDED_BY(mutex_);
};

// What a text and a byte stream's information have alike, taken from the stream's header.
struct StreamInfoFields {
  std::string stream_id;
  std::string topic;
  std::string mime_type;
  UtcDateTime timestamp;
  std::optional<uint64_t> total_length;
  std::shared_ptr<SharedAttributes> shared_attributes;
  EncryptionType encryption_type = EncryptionType::None;

  Attributes attributes() const { return shared_attributes->get(); }
};

struct TextStreamInfo : StreamInfoFields {
  StreamOperationType operation_type = StreamOperationType::Create;
  int32_t version = 0;
  std::optional<std::string> reply_to_stream_id;
  std::vector<std::string> attached_stream_ids;
  bool generated = false;

  static TextStreamInfo from_stream_info(StreamInfo info, EncryptionType encryption, TextContent content);
};

struct ByteStreamInfo : StreamInfoFields {
  std::string name;

  static ByteStreamInfo from_stream_info(StreamInfo info, EncryptionType encryption, ByteContent content);
};

struct StreamProgress {
  std::optional<uint64_t> total_length;
  uint64_t next_chunk_index = 0;
  uint64_t bytes_received = 0;
  bool operator==(const StreamProgress&) const = default;
};

// One item of a reader's chunk channel: content as it arrived (sharing the received packet's buffer),
// or inflated.
using ChunkItem = std::variant<SharedBytes, StreamError>;
using ProgressSender = runtime::watch::Sender<StreamProgress>;

// The content bytes that wait unread in one reader's chunk channel: the sender adds what it sends,
// the reader takes off what it reads.
using UnreadBytes = std::atomic<uint64_t>;

// The manager's end of a reader's chunk channel, which counts the content waiting unread.
class ChunkSender {
 public:
  ChunkSender(runtime::mpsc::UnboundedSender<ChunkItem> sender, std::shared_ptr<UnreadBytes> unread)
      : sender_(std::move(sender)), unread_(std::move(unread)) {}
  // Fails (handing the item back) once the reader is gone or has closed its channel.
  std::optional<runtime::SendError<ChunkItem>> send(ChunkItem item) const;
  uint64_t unread() const { return unread_->load(std::memory_order_relaxed); }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  runtime::mpsc::UnboundedSender<ChunkItem> sender_;
  std::shared_ptr<UnreadBytes> unread_;
};

// A reader's end of its chunk channel.
class ChunkReceiver {
 public:
  ChunkReceiver(runtime::mpsc::Receiver<ChunkItem> receiver, std::shared_ptr<UnreadBytes> unread)
      : receiver_(std::move(receiver)), unread_(std::move(unread)) {}
  // The next item, or none once the channel has ended.
  runtime::Task<std::optional<ChunkItem>> recv();
  // Refuses further items; what is queued can still be received.
  void close() { receiver_.close(); }

 private:
  runtime::mpsc::Receiver<ChunkItem> receiver_;
  std::shared_ptr<UnreadBytes> unread_;
};

// The next piece of a stream: content, or none at the end; or the stream's error.
template <class T>
using ReadResult = runtime::Outcome<std::optional<T>, StreamError>;

class TextStreamReader {
 public:
  TextStreamReader(TextStreamInfo info, ChunkReceiver chunks,
                   runtime::watch::Receiver<StreamProgress> progress)
      : info_(std::move(info)), chunks_(std::move(chunks)), progress_(std::move(progress)) {}
  const TextStreamInfo& info() const { return info_; }
  runtime::watch::Receiver<StreamProgress>& progress() { return progress_; }

  // Each chunk is checked as UTF-8 on its own; invalid bytes close the channel and give Utf8.
  runtime::Task<ReadResult<std::string>> read_next();
  // The whole text, or the first error (what was read before it is dropped).
  static runtime::Task<runtime::Outcome<std::string, StreamError>> read_all(TextStreamReader reader);

 private:
  TextStreamInfo info_;
  ChunkReceiver chunks_;
  runtime::watch::Receiver<StreamProgress> progress_;
};

class ByteStreamReader {
 public:
  ByteStreamReader(ByteStreamInfo info, ChunkReceiver chunks,
                   runtime::watch::Receiver<StreamProgress> progress)
      : info_(std::move(info)), chunks_(std::move(chunks)), progress_(std::move(progress)) {}
  const ByteStreamInfo& info() const { return info_; }
  runtime::watch::Receiver<StreamProgress>& progress() { return progress_; }

  // A chunk's content as it arrived, not copied.
  runtime::Task<ReadResult<SharedBytes>> read_next();
  static runtime::Task<runtime::Outcome<Bytes, StreamError>> read_all(ByteStreamReader reader);

 private:
  ByteStreamInfo info_;
  ChunkReceiver chunks_;
  runtime::watch::Receiver<StreamProgress> progress_;
};

// A reader with the two ends the manager keeps.
template <class Reader>
struct CreatedReader {
  Reader reader;
  ChunkSender chunk_sender;
  ProgressSender progress_sender;
};
CreatedReader<TextStreamReader> create_reader(TextStreamInfo info);
CreatedReader<ByteStreamReader> create_reader(ByteStreamInfo info);

}  // namespace velmora::data_stream
