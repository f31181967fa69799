/*
 * Turns data-stream packets into readers that applications consume, checking order, size,
 * encryption type and text validity on the way. Inputs pushed through the handle queue up for one
 * coroutine, which alone touches the table of open streams, so the state needs no lock. A header
 * opens an entry, or delivers its inline content at once. Chunks are checked, inflated if need be
 * and passed to the entry's reader; a trailer, an error, a departed sender, an unread backlog or a
 * long silence removes the entry. Leaving an entry without sending an error is how a stream ends
 * normally.
 */
#include "data/data_stream/incoming.h"

#include <zlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "data/data_stream/outgoing.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/task.h"

namespace velmora::data_stream {

namespace {

constexpr const char* kTarget = "velmora_data_stream::incoming::manager";
// Output step for chunks of an open stream. A step may not exceed kInlineBlock, the size of the
// buffer that Inflater::write inflates into.
constexpr std::size_t kDecoderBuffer = 8192;
constexpr std::size_t kInlineBlock = 16384;

// A raw-deflate inflater fed piece by piece; its output goes to memory.
class Inflater {
 public:
  // Negative window bits select raw deflate, with no zlib header or checksum, and 15 is the
  // largest window, 32 KiB.
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // zlib's internal state points back at its z_stream, so an Inflater must stay at one address;
  // deleting the copies rules out implicit moves too. A StreamDecoder therefore sits behind a
  // unique_ptr, which lets its OpenStream move into the map.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  enum class Result { Ok, Error, TooLarge, ReaderGone };
  // Inflates all of `in` and appends the output to `out`, in steps of `block` bytes; stops with
  // TooLarge as soon as `out` would hold more than `limit` bytes, and with ReaderGone before a step
  // once `reader` (when given) has gone. With `finish`, the input must hold the end of the deflate
  // stream.
  Result write(const uint8_t* in, std::size_t len, Bytes& out, uint64_t limit, std::size_t block, bool finish,
               const ChunkSender* reader = nullptr) {
    if (!ok_) return Result::Error;
    // An empty piece changes nothing in mid-stream. With `finish` it goes on, so that empty input
    // is reported as a stream without its end.
    if (len == 0 && !finish) return Result::Ok;
    if (ended_) return len == 0 ? Result::Ok : Result::Error;  // input after the end is never taken
    // Holds one step of output, so `block` must be at most kInlineBlock; the callers pass 8192 or
    // 16384.
    uint8_t buf[kInlineBlock];
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(len);
    for (;;) {
      if (reader && reader->is_closed()) return Result::ReaderGone;
      z_.next_out = buf;
      z_.avail_out = static_cast<uInt>(block);
      // Z_SYNC_FLUSH gives out as much as the input so far allows, so a chunk's content can reach
      // the reader with that chunk.
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      const std::size_t produced = block - z_.avail_out;
      // Z_BUF_ERROR means only that no progress was possible, for example because the input ran
      // out just as the last step filled the buffer. It ends the loop below and is not a failure
      // in itself.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Result::Error;
      // Checked before the append, so `out` never passes `limit`, and a small input that inflates
      // enormously costs at most one step beyond it. With a limit of 10000 and steps of 8192, the
      // first step is kept and a full second one would make 16384, so it returns TooLarge.
      if (out.size() + produced > limit) return Result::TooLarge;
      out.insert(out.end(), buf, buf + produced);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return z_.avail_in == 0 ? Result::Ok : Result::Error;
      }
      // A full output buffer may hide more pending output, so the loop goes round again even when
      // the input is used up. Only a step that leaves space in the buffer shows that zlib has
      // nothing more to give.
      if (z_.avail_out != 0 && (z_.avail_in == 0 || rc == Z_BUF_ERROR)) break;
    }
    if (z_.avail_in != 0) return Result::Error;
    return finish ? Result::Error : Result::Ok;  // a whole stream was expected but its end is missing
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// What a compressed stream keeps between chunks. The inflater has to live as long as the stream,
// since later chunks refer back to earlier output.
struct StreamDecoder {
  Inflater inflater;
  Bytes carry;  // inflated text after the last whole character, waiting for the next chunk
  // Inflated bytes over all chunks, counted against max_payload_size before the next chunk is
  // inflated.
  uint64_t decoded_total = 0;
  uint64_t max_payload_size = 0;
};

// One entry of the table of open streams. open_stream fills it by position, so the order of the
// members must match the initializer there.
struct OpenStream {
  StreamProgress progress;
  // Used for compressed streams only; uncompressed ones follow progress.next_chunk_index.
  std::optional<uint64_t> last_chunk_index;
  std::string sender_identity;
  std::string topic;
  std::unique_ptr<StreamDecoder> decoder;
  ChunkSender chunk_sender;
  ProgressSender progress_sender;
  std::shared_ptr<SharedAttributes> attributes;
  // Consulted only for compressed streams, whose inflated text is cut at whole characters before
  // delivery.
  bool is_text = false;
  EncryptionType encryption_type = EncryptionType::None;
  runtime::Instant last_activity;  // the header's arrival, then each chunk's
};

std::string participant_left_reason(const std::string& identity) {
  return "Participant " + identity + " unexpectedly disconnected in the middle of sending data";
}

const std::string kIdleReason =
    "no data for " +
    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStreamIdleLimit).count()) + " s";
const std::string kUnreadReason = "more than " + std::to_string(kMaxUnreadBytes) + " bytes waited unread";
using WeakInput = runtime::mpsc::WeakUnboundedSender<IncomingStreamInput>;

// The manager's idle timer: at `due` it pushes IdleCheck, unless the manager's input has gone. It
// holds the input weakly, so that it keeps nothing alive.
runtime::Task<void> idle_timer(runtime::Instant due, WeakInput manager) {
  co_await runtime::sleep_until(due);
  if (auto input = manager.upgrade()) (void)input->send(incoming_input::IdleCheck{});
}

}  // namespace

// All of the manager's state, touched only from its task. The methods that take an id look the
// stream up again and do nothing when it has gone, so they can be called after a step that may
// have removed it.
struct IncomingStreamManager::State {
  using Open = std::unordered_map<std::string, OpenStream>::iterator;
  std::unordered_map<std::string, OpenStream> open_streams;
  // Open streams by sender. The counts add up to open_streams.size(), and a sender with none has
  // no entry.
  std::unordered_map<std::string, std::size_t> open_per_sender;
  runtime::mpsc::Receiver<IncomingStreamInput> input;
  runtime::mpsc::UnboundedSender<IncomingStreamEvent> output;
  uint64_t max_payload_size;
  WeakInput self;
  // Set while a timer is running, which keeps it to one at a time; the IdleCheck input clears it.
  std::optional<runtime::Instant> idle_timer_due;

  State(runtime::mpsc::Receiver<IncomingStreamInput> in,
        runtime::mpsc::UnboundedSender<IncomingStreamEvent> out, uint64_t max, WeakInput me)
      : input(std::move(in)), output(std::move(out)), max_payload_size(max), self(std::move(me)) {}

  // A failed send is ignored: streams already open go on serving their readers even if nobody
  // takes the events.
  void emit(IncomingStreamEvent e) { (void)output.send(std::move(e)); }

  // Every open stream leaves through here, so that its sender's count follows.
  Open forget(Open it) {
    // The count is lowered first because the sender's name lives in the entry being erased. The
    // returned iterator is the next entry, which lets loops remove while they walk.
    auto per = open_per_sender.find(it->second.sender_identity);
    if (per != open_per_sender.end() && --per->second == 0) open_per_sender.erase(per);
    return open_streams.erase(it);
  }

  // Sends the error as the reader's last item, then drops the entry. The reference `id` must not
  // be the map's own key if a caller needs it afterwards, since the entry is destroyed here.
  void close_with_error(const std::string& id, StreamError error) {
    auto it = open_streams.find(id);
    if (it == open_streams.end()) return;
    (void)it->second.chunk_sender.send(std::move(error));
    forget(it);
  }

  // May remove the stream: silently when its reader has gone, with an error when the backlog would
  // grow too large. Callers must not use a reference to the entry after this call.
  void deliver(const std::string& id, SharedBytes bytes) {
    auto it = open_streams.find(id);
    if (it == open_streams.end()) return;
    ChunkSender& reader = it->second.chunk_sender;
    if (reader.is_closed()) {
      forget(it);
      return;
    }
    // The new bytes count before they are queued, so a backlog of exactly kMaxUnreadBytes is still
    // allowed and one byte more ends the stream.
    if (reader.unread() + bytes.size() > kMaxUnreadBytes) return end_unread(id);
    if (reader.send(std::move(bytes))) forget(it);
  }

  void end_unread(const std::string& id) {
    VX_WARN(kTarget, "Stream '" + id + "' ended: its reader left more than " +
                         std::to_string(kMaxUnreadBytes) + " bytes unread");
    close_with_error(id, StreamError::abnormal_end(kUnreadReason));
  }

  // Whether a stream of `sender` may open; warns when not.
  bool room_for(const std::string& id, const std::string& sender) const {
    if (open_streams.size() >= kMaxOpenStreams) {
      VX_WARN(kTarget,
              "Stream '" + id + "' dropped: " + std::to_string(kMaxOpenStreams) + " streams are open");
      return false;
    }
    auto per = open_per_sender.find(sender);
    if (per != open_per_sender.end() && per->second >= kMaxOpenStreamsPerSender) {
      VX_WARN(kTarget, "Stream '" + id + "' dropped: " + std::to_string(kMaxOpenStreamsPerSender) +
                           " streams from '" + sender + "' are open");
      return false;
    }
    return true;
  }

  static void warn_packet_too_large(const std::string& id) {
    VX_WARN(kTarget, "Stream '" + id + "' ended: a packet inflates to more than " +
                         std::to_string(kMaxInflatedPacketBytes) + " bytes");
  }

  // Scans all open streams for the one silent longest; the table is bounded by kMaxOpenStreams.
  // Empty when no stream is open.
  std::optional<runtime::Instant> next_idle_deadline() const {
    std::optional<runtime::Instant> earliest;
    for (const auto& [id, s] : open_streams)
      if (!earliest || s.last_activity < *earliest) earliest = s.last_activity;
    if (!earliest) return std::nullopt;
    return *earliest + kStreamIdleLimit;
  }

  // While a stream is open, a timer is due no later than the first idle stream's end. (A stream's end
  // only moves later, and a new stream's comes after every other's: a timer already set is never late.)
  void arm_idle_timer() {
    // Suppose streams were last active at 10 s and 14 s: the timer is due at 10 s plus the limit.
    // If the first gets a chunk at 20 s, the timer still fires then, ends nothing, and the next
    // one is set for 14 s plus the limit.
    if (idle_timer_due || open_streams.empty()) return;
    idle_timer_due = next_idle_deadline();
    runtime::spawn_detached(idle_timer(*idle_timer_due, self));
  }

  void end_idle_streams() {
    const auto now = runtime::Instant::now();
    for (auto it = open_streams.begin(); it != open_streams.end();) {
      // A stream silent for exactly the limit is ended, which matches the timer's due time.
      // Keeping it would arm a new timer for a moment already reached.
      if (now.duration_since(it->second.last_activity) < kStreamIdleLimit) {
        ++it;
        continue;
      }
      VX_WARN(kTarget, "Stream '" + it->first + "' ended: " + kIdleReason);
      (void)it->second.chunk_sender.send(StreamError::abnormal_end(kIdleReason));
      it = forget(it);
    }
  }

  void publish_progress(const std::string& id) {
    auto it = open_streams.find(id);
    if (it == open_streams.end()) return;
    (void)it->second.progress_sender.send(it->second.progress);
  }

  // Makes the reader, announces it, and only then sends content or an error, so that the
  // application learns of a failure through the reader it was given. Only streams that expect
  // chunks are entered in the table.
  template <class Info>
  void open_stream(StreamInfo stream, Info info, bool is_text, EncryptionType encryption, std::string sender) {
    const std::string id = info.stream_id;
    // The stream already open keeps its reader and state; the second header yields no event.
    if (open_streams.count(id)) {
      VX_ERROR(kTarget, "Stream '" + id + "' already open");
      return;
    }
    // A header that would open a stream gets no reader when no room is left for it.
    const bool opens =
        !stream.inline_content && !(stream.total_length && *stream.total_length > max_payload_size);
    // Inline and oversized streams never occupy an entry, so the limits on open streams do not
    // apply to them.
    if (opens && !room_for(id, sender)) return;
    auto created = create_reader(info);
    auto attributes = created.reader.info().shared_attributes;
    if constexpr (std::is_same_v<Info, TextStreamInfo>) {
      emit(incoming_event::TextStreamOpened{std::move(created.reader), sender});
    } else {
      emit(incoming_event::ByteStreamOpened{std::move(created.reader), sender});
    }
    // The declared length is enough to refuse the stream, before any content is inflated or
    // stored.
    if (stream.total_length && *stream.total_length > max_payload_size) {
      (void)created.chunk_sender.send(StreamError(StreamError::Kind::PayloadTooLarge));
      return;
    }
    if (stream.inline_content) {
      Bytes content;
      if (stream.compression == Compression::DeflateRaw) {
        // Inflated only while the reader is there, and no further than one packet's bound.
        Inflater inflater;
        const auto& in = *stream.inline_content;
        const uint64_t limit = std::min(max_payload_size, kMaxInflatedPacketBytes);
        const auto r =
            inflater.write(in.data(), in.size(), content, limit, kInlineBlock, true, &created.chunk_sender);
        if (r == Inflater::Result::ReaderGone) return;
        // Both bounds give the reader PayloadTooLarge. The warning is for the case where the
        // packet's bound was the tighter one, which the error alone does not tell.
        if (r == Inflater::Result::TooLarge && limit < max_payload_size) warn_packet_too_large(id);
        if (r != Inflater::Result::Ok) {
          (void)created.chunk_sender.send(StreamError(
              r == Inflater::Result::TooLarge ? StreamError::Kind::PayloadTooLarge : StreamError::Kind::Decompression));
          return;
        }
      } else {
        content = std::move(*stream.inline_content);
        if (content.size() > max_payload_size) {
          (void)created.chunk_sender.send(StreamError(StreamError::Kind::PayloadTooLarge));
          return;
        }
      }
      (void)created.progress_sender.send(StreamProgress{stream.total_length, 0, content.size()});
      // Empty content sends no chunk, so the reader sees only the progress and then the end.
      if (!content.empty()) (void)created.chunk_sender.send(SharedBytes(std::move(content)));
      return;
    }
    std::unique_ptr<StreamDecoder> decoder;
    if (stream.compression == Compression::DeflateRaw) {
      decoder = std::make_unique<StreamDecoder>();
      decoder->max_payload_size = max_payload_size;
    }
    // Must come before the emplace, which moves `sender` away. forget takes this count back.
    ++open_per_sender[sender];
    open_streams.emplace(id, OpenStream{StreamProgress{stream.total_length, 0, 0}, std::nullopt,
                                        std::move(sender), std::move(stream.topic), std::move(decoder),
                                        std::move(created.chunk_sender), std::move(created.progress_sender),
                                        std::move(attributes), is_text, encryption, runtime::Instant::now()});
  }

  void on_header(incoming_input::StreamHeader h) {
    auto& s = h.info;
    if (s.compression == Compression::Unrecognized) {
      VX_WARN(kTarget, "Stream '" + s.stream_id + "' received with an unrecognized compression type, dropping");
      return;
    }
    // The reader's information is the header's without its inline content.
    auto reader_info = [&s] {
      StreamInfo copy = s;
      copy.inline_content.reset();
      return copy;
    };
    // The content is taken by value because open_stream receives the whole of `s` by move,
    // content_info included, while the visit is still running. For the same reason reader_info()
    // has to copy from `s` before that move.
    std::visit(
        runtime::Overloaded{
            [](std::monostate) {
              VX_ERROR(kTarget, "Invalid header: " + StreamError(StreamError::Kind::InvalidHeader).to_string());
            },
            [&](TextContent t) {
              auto info = TextStreamInfo::from_stream_info(reader_info(), h.encryption_type, std::move(t));
              open_stream(std::move(s), std::move(info), true, h.encryption_type, std::move(h.sender_identity));
            },
            [&](ByteContent b) {
              auto info = ByteStreamInfo::from_stream_info(reader_info(), h.encryption_type, std::move(b));
              open_stream(std::move(s), std::move(info), false, h.encryption_type, std::move(h.sender_identity));
            },
        },
        s.content_info);
  }

  std::optional<std::string> topic_of(const std::string& id) const {
    auto it = open_streams.find(id);
    if (it == open_streams.end()) return std::nullopt;
    return it->second.topic;
  }

  // Checks a chunk in a fixed order: encryption type, index, size, then delivery and progress. The
  // first check that fails ends the stream with its own error.
  void on_chunk(incoming_input::StreamChunk c) {
    const std::string id = c.chunk.stream_id;
    // Emitted before any check, so chunks of unknown streams are reported too, without a topic. It
    // must also precede the delivery, which moves the content out of the chunk.
    emit(incoming_event::ChunkReceived{c.chunk, c.sender_identity, topic_of(id)});
    auto it = open_streams.find(id);
    if (it == open_streams.end()) return;
    OpenStream& s = it->second;
    s.last_activity = runtime::Instant::now();
    if (c.encryption_type != s.encryption_type) return close_with_error(id, StreamError::Kind::EncryptionTypeMismatch);
    const uint64_t index = c.chunk.chunk_index;
    if (!s.decoder) {
      // Uncompressed chunks must come exactly in sequence: after 0 and 1 only 2 is accepted, and a
      // second 1 ends the stream just as a 3 does. Compressed streams drop a repeated chunk
      // instead.
      if (index != s.progress.next_chunk_index) return close_with_error(id, StreamError::Kind::MissedChunk);
      s.progress.next_chunk_index += 1;
      s.progress.bytes_received += c.chunk.content.size();
      if (s.progress.bytes_received > max_payload_size) return close_with_error(id, StreamError::Kind::PayloadTooLarge);
      if (s.progress.total_length && s.progress.bytes_received > *s.progress.total_length) {
        return close_with_error(id, StreamError::Kind::LengthExceeded);
      }
      deliver(id, std::move(c.chunk.content));
      return publish_progress(id);
    }
    if (s.last_chunk_index && index <= *s.last_chunk_index) {
      VX_WARN(kTarget, "Dropping duplicate chunk " + std::to_string(index) + " for compressed stream '" + id + "'");
      return;
    }
    // The inflater cannot skip input, so a gap is final. After index 4 only 5 continues the
    // stream, and the first chunk must be 0.
    if (index != (s.last_chunk_index ? *s.last_chunk_index + 1 : 0)) {
      return close_with_error(id, StreamError::Kind::MissedChunk);
    }
    s.last_chunk_index = index;
    // Inflated only while the reader is there (a stream nobody reads is forgotten, as a delivery to
    // it would), no further than one packet's bound, and no further than what its reader may leave
    // unread.
    if (s.chunk_sender.is_closed()) {
      forget(it);
      return;
    }
    StreamDecoder& d = *s.decoder;
    Bytes taken;
    // The inner min keeps the unsigned subtraction from wrapping. With a maximum of 1000 and 900
    // already decoded, 100 bytes may follow; at 1000 or more the room is 0.
    const uint64_t room = d.max_payload_size - std::min(d.max_payload_size, d.decoded_total);
    // The carried bytes count as unread, since they will be delivered together with this chunk's
    // text.
    const uint64_t held = s.chunk_sender.unread() + d.carry.size();
    const uint64_t unread_room = kMaxUnreadBytes - std::min<uint64_t>(kMaxUnreadBytes, held);
    const uint64_t limit = std::min({room, kMaxInflatedPacketBytes, unread_room});
    const auto& in = c.chunk.content;
    const auto r =
        d.inflater.write(in.data(), in.size(), taken, limit, kDecoderBuffer, false, &s.chunk_sender);
    if (r == Inflater::Result::ReaderGone) {
      forget(it);
      return;
    }
    if (r == Inflater::Result::Error) return close_with_error(id, StreamError::Kind::Decompression);
    if (r == Inflater::Result::TooLarge) {
      // Finds which of the three bounds was hit. The payload's bound is tested first and so wins a
      // tie; otherwise a limit below the packet's bound can only have come from the unread
      // backlog.
      if (limit == room) return close_with_error(id, StreamError::Kind::PayloadTooLarge);
      if (limit < kMaxInflatedPacketBytes) return end_unread(id);
      warn_packet_too_large(id);
      return close_with_error(id, StreamError::Kind::PayloadTooLarge);
    }
    d.decoded_total += taken.size();
    // Taken now because `taken` may be moved into the carry below.
    const uint64_t count = taken.size();
    Bytes out;
    std::optional<StreamError> bad_text;
    if (s.is_text) {
      if (d.carry.empty()) d.carry = std::move(taken);
      else d.carry.insert(d.carry.end(), taken.begin(), taken.end());
      const std::string_view view(reinterpret_cast<const char*>(d.carry.data()), d.carry.size());
      // Only whole characters go out. If the text ends in E2 82, the first two bytes of a
      // three-byte character, they stay in the carry until the next chunk brings AC. An error
      // without error_len marks such an unfinished end; one with it marks bytes that nothing can
      // complete.
      const auto err = check_utf8(view);
      const std::size_t valid = err ? err->valid_up_to : d.carry.size();
      if (err && err->error_len) {
        // Text after an invalid sequence can never be delivered: the stream ends with the error.
        bad_text = StreamError::utf8(Bytes(d.carry.begin() + valid, d.carry.end()), Utf8Error{0, err->error_len});
      }
      if (valid == d.carry.size()) {
        out = std::move(d.carry);
        // A moved-from vector has no guaranteed content, and the carry must be empty for the next
        // chunk and for missing_content.
        d.carry.clear();
      } else {
        out.assign(d.carry.begin(), d.carry.begin() + valid);
        d.carry.erase(d.carry.begin(), d.carry.begin() + valid);
      }
    } else {
      out = std::move(taken);
    }
    // Counts inflated bytes, those held in the carry included, so total_length is compared with
    // the size of the uncompressed content.
    s.progress.bytes_received += count;
    if (s.progress.total_length && s.progress.bytes_received > *s.progress.total_length) {
      return close_with_error(id, StreamError::Kind::LengthExceeded);
    }
    // The valid text before a bad sequence still reaches the reader, ahead of the error. `s` and
    // `d` may dangle from here on, which is why the lines below use only locals and the id.
    if (!out.empty()) deliver(id, SharedBytes(std::move(out)));
    if (bad_text) return close_with_error(id, std::move(*bad_text));
    publish_progress(id);
  }

  // The error a stream that ends now must report, if any: Incomplete when bytes are missing, Utf8
  // when compressed text ends inside a character.
  static std::optional<StreamError> missing_content(const OpenStream& s) {
    // Missing bytes take precedence over an unfinished character. A stream that declared no length
    // is not checked for missing bytes.
    if (s.progress.total_length && s.progress.bytes_received < *s.progress.total_length) {
      return StreamError(StreamError::Kind::Incomplete);
    }
    if (s.decoder && !s.decoder->carry.empty()) {
      return StreamError::utf8(s.decoder->carry, Utf8Error{0, std::nullopt});
    }
    return std::nullopt;
  }

  void on_trailer(incoming_input::StreamTrailer t) {
    const std::string id = t.trailer.stream_id;
    emit(incoming_event::TrailerReceived{t.trailer, t.sender_identity, topic_of(id)});
    auto it = open_streams.find(id);
    if (it == open_streams.end()) return;
    // Merged before the stream is ended, so that a reader that sees the end finds the trailer's
    // attributes in its information, which shares this object.
    it->second.attributes->merge(t.trailer.attributes);
    // Missing content outranks the trailer's own reason; an empty reason means a normal end.
    if (auto missing = missing_content(it->second)) return close_with_error(id, std::move(*missing));
    if (t.trailer.reason.empty()) {
      forget(it);
      return;
    }
    close_with_error(id, StreamError::abnormal_end(std::move(t.trailer.reason)));
  }

  void on_sender_left(const std::string& identity) {
    for (auto it = open_streams.begin(); it != open_streams.end();) {
      if (it->second.sender_identity == identity) {
        (void)it->second.chunk_sender.send(StreamError::abnormal_end(participant_left_reason(identity)));
        it = forget(it);
      } else {
        ++it;
      }
    }
  }

  // Streams still open when the manager stops get an error only if content is known to be missing.
  // Clearing the table then drops the senders, and both maps go together to keep the counts in
  // step.
  void end() {
    for (auto& [id, s] : open_streams) {
      if (auto missing = missing_content(s)) (void)s.chunk_sender.send(std::move(*missing));
    }
    open_streams.clear();
    open_per_sender.clear();
  }
};

// Inflates a complete raw-deflate stream in one go. A truncated stream, empty input or bytes after
// the end fail as Decompression, and more than `limit` bytes of output as PayloadTooLarge.
runtime::Outcome<Bytes, StreamError> inflate_deflate_raw(const Bytes& compressed, uint64_t limit) {
  using R = runtime::Outcome<Bytes, StreamError>;
  Inflater inflater;
  Bytes out;
  const auto r = inflater.write(compressed.data(), compressed.size(), out, limit, kInlineBlock, true);
  if (r == Inflater::Result::TooLarge) return R::failure(StreamError::Kind::PayloadTooLarge);
  if (r != Inflater::Result::Ok) return R::failure(StreamError::Kind::Decompression);
  return R::success(std::move(out));
}

// Close queues behind the inputs already pushed, so those are still handled before the manager
// stops.
IncomingStreamHandle::~IncomingStreamHandle() { (void)sender_.send(incoming_input::Close{}); }

std::optional<StreamError> IncomingStreamHandle::push(IncomingStreamInput input) const {
  // A true result from send means failure: the manager no longer takes input.
  if (sender_.send(std::move(input))) return StreamError(StreamError::Kind::Internal);
  return std::nullopt;
}

// The constructor, move and destructor are defined here because destroying a unique_ptr to State
// needs the complete type.
IncomingStreamManager::IncomingStreamManager(std::unique_ptr<State> state) : state_(std::move(state)) {}
IncomingStreamManager::IncomingStreamManager(IncomingStreamManager&&) noexcept = default;
IncomingStreamManager::~IncomingStreamManager() = default;

IncomingStreamManager::Created IncomingStreamManager::create(std::optional<uint64_t> max_payload_size) {
  auto [in_tx, in_rx] = runtime::mpsc::unbounded_channel<IncomingStreamInput>();
  auto [out_tx, out_rx] = runtime::mpsc::unbounded_channel<IncomingStreamEvent>();
  // The manager keeps only a weak sender to its own input, for the idle timer. The strong one
  // moves into the handle, so it has to be downgraded first.
  auto state = std::make_unique<State>(std::move(in_rx), std::move(out_tx),
                                       max_payload_size.value_or(kDefaultMaxPayloadSize), in_tx.downgrade());
  return Created{IncomingStreamManager(std::move(state)), std::make_shared<IncomingStreamHandle>(std::move(in_tx)),
                 std::move(out_rx)};
}

// Takes the manager by value so that the coroutine's frame owns the state and `s` stays valid
// across each wait. Inputs are handled one at a time, in the order received, until Close or the
// end of the channel.
runtime::Task<void> IncomingStreamManager::task(IncomingStreamManager manager) {
  State& s = *manager.state_;
  for (;;) {
    // Done before each wait, since the last input may have opened the first stream or been the
    // IdleCheck that used up the timer.
    s.arm_idle_timer();
    auto input = co_await s.input.recv();
    if (!input) break;
    const bool running = std::visit(
        runtime::Overloaded{
            [&](incoming_input::StreamHeader& h) {
              s.on_header(std::move(h));
              return true;
            },
            [&](incoming_input::StreamChunk& c) {
              s.on_chunk(std::move(c));
              return true;
            },
            [&](incoming_input::StreamTrailer& t) {
              s.on_trailer(std::move(t));
              return true;
            },
            [&](incoming_input::SenderLeft& l) {
              s.on_sender_left(l.identity);
              return true;
            },
            [](incoming_input::Close&) { return false; },
            [&](incoming_input::IdleCheck&) {
              // Cleared first, so that the next pass of the loop can arm a new timer for the
              // streams that remain.
              s.idle_timer_due.reset();
              s.end_idle_streams();
              return true;
            },
        },
        *input);
    if (!running) break;
  }
  s.end();
}

}  // namespace velmora::data_stream
