/*
 * Turns a text into data packets and passes them to whatever drains the packet request channel,
 * waiting for a reply to each one before going on. Destination support is looked up first and
 * decides whether the text may be compressed and whether it may travel inside the header packet. A
 * text that cannot go that way is sent as a header, numbered chunks and a trailer, in that order,
 * through a RawStream. A TextJob held by shared pointer carries the state across these steps, and
 * a stream dropped before it is closed still tries to send its trailer.
 */
#include "data/data_stream/outgoing.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "runtime/task.h"

namespace velmora::data_stream {

namespace vp = velmora_protocol;

namespace {

// Builds a random (version 4) UUID from four 32-bit draws, each split into bytes from the low end
// up.
std::string random_uuid() {
  std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // These two lines fix the version and variant bits and leave the rest random: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// The system clock can jump when the host's time is set, so this suits a timestamp but not
// measuring elapsed time.
int64_t wall_clock_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes both arguments by value so that the coroutine frame owns them: the stream that starts this
// is being destroyed and cannot be referred to later. Nobody is left to hear of a failure, so the
// result is dropped.
runtime::Task<void> send_detached_trailer(PacketRequestSender sender, vp::DataPacket packet) {
  (void)co_await send_packet(sender, std::move(packet));
}

}  // namespace

std::pair<PacketRequestSender, PacketRequestReceiver> create_packet_request_channel() {
  return runtime::mpsc::unbounded_channel<PacketRequest>();
}

// Queues the packet together with a oneshot sender and waits on the other end for the outcome.
// Internal means the request could not be queued or the reply end went away unanswered; SendFailed
// means an answer came and reported no success. The sender is held by reference, so it must stay
// alive while the task runs.
runtime::Task<VoidResult> send_packet(const PacketRequestSender& sender, vp::DataPacket packet) {
  // (no structured bindings in coroutines: GCC 12 mishandles them across suspension points)
  auto reply_channel = runtime::oneshot::channel<PacketReply>();
  auto& reply_rx = reply_channel.second;
  // A truthy result from send means the request was not accepted, so waiting for a reply would be
  // pointless.
  if (sender.send(PacketRequest{std::move(packet), std::move(reply_channel.first)})) {
    co_return VoidResult::failure(StreamError::Kind::Internal);
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return VoidResult::failure(StreamError::Kind::Internal);
  if (!reply->success) co_return VoidResult::failure(StreamError::Kind::SendFailed);
  co_return VoidResult::success();
}

RawStream::RawStream(std::string stream_id, std::vector<std::string> destinations, std::optional<std::string> sender,
                     PacketRequestSender packet_sender)
    : stream_id_(std::move(stream_id)),
      destinations_(std::move(destinations)),
      sender_identity_(std::move(sender)),
      packet_sender_(std::move(packet_sender)) {}

RawStream::RawStream(RawStream&& o) noexcept
    : chunk_index_(o.chunk_index_),
      bytes_sent_(o.bytes_sent_),
      stream_id_(std::move(o.stream_id_)),
      destinations_(std::move(o.destinations_)),
      sender_identity_(std::move(o.sender_identity_)),
      packet_sender_(std::move(o.packet_sender_)),
      closed_(o.closed_) {
  // Without a sender the moved-from stream's destructor returns early. Otherwise moving a stream
  // would send a trailer for one that is still in use.
  o.packet_sender_.reset();
}

// Ends a stream that was never closed successfully. A destructor cannot await, so the trailer goes
// out in a detached task, which needs a current runtime; with none, no trailer is sent.
RawStream::~RawStream() {
  if (closed_ || !packet_sender_) return;
  auto rt = runtime::Handle::try_current();
  if (!rt) return;
  runtime::spawn_on(*rt, send_detached_trailer(*packet_sender_, trailer_packet())).detach();
}

vp::DataPacket RawStream::addressed(vp::DataPacket p) const {
  p.destination_identities = destinations_;
  if (sender_identity_) p.participant_identity = *sender_identity_;
  return p;
}

vp::DataPacket RawStream::trailer_packet() const {
  return addressed(build_trailer_packet(stream_id_, std::nullopt, std::nullopt));
}

// A RawStream is built only after the header was sent successfully, so a failed open leaves no
// object whose destructor would send a trailer for a stream that never began.
runtime::Task<runtime::Outcome<RawStream, StreamError>> RawStream::open(StreamInfo info,
                                                                         std::vector<std::string> destinations,
                                                                         std::optional<std::string> sender_identity,
                                                                         PacketRequestSender packet_sender) {
  using R = runtime::Outcome<RawStream, StreamError>;
  auto packet = build_header_packet(info.to_header(), destinations);
  if (sender_identity) packet.participant_identity = *sender_identity;
  auto sent = co_await send_packet(packet_sender, std::move(packet));
  if (!sent) co_return R::failure(sent.error());
  co_return R::success(RawStream(std::move(info.stream_id), std::move(destinations), std::move(sender_identity),
                                 std::move(packet_sender)));
}

runtime::Task<VoidResult> RawStream::write_chunk(Bytes content) {
  // Taken before the content is moved into the packet, since its size can't be relied on
  // afterwards.
  const auto len = content.size();
  auto sent = co_await send_packet(*packet_sender_, addressed(build_chunk_packet(stream_id_, chunk_index_,
                                                                                 std::move(content))));
  if (!sent) co_return sent;
  // The counters advance only after a successful send, so a failed chunk uses up no index and the
  // indexes of sent chunks have no gaps.
  bytes_sent_ += len;
  chunk_index_ += 1;
  co_return sent;
}

// The stream counts as closed only once the trailer was sent. After a failure close may be called
// again, and the destructor will otherwise make its own attempt; after a success a second call
// gives AlreadyClosed.
runtime::Task<VoidResult> RawStream::close() {
  if (closed_) co_return VoidResult::failure(StreamError::Kind::AlreadyClosed);
  auto sent = co_await send_packet(*packet_sender_, trailer_packet());
  if (sent) closed_ = true;
  co_return sent;
}

runtime::Outcome<Bytes, StreamError> compress_deflate_raw(std::string_view text) {
  using R = runtime::Outcome<Bytes, StreamError>;
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum around the data.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return R::failure(StreamError::io("deflate init failed"));
  }
  // deflateBound gives the worst-case size, which lets the single Z_FINISH call below complete
  // without an output loop. The buffer is cut to the bytes really written at the end.
  Bytes out(deflateBound(&z, static_cast<uLong>(text.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return R::failure(StreamError::io("deflate failed"));
  out.resize(written);
  return R::success(std::move(out));
}

// Splits text into lengths of at most kMaxPacketBytes without cutting through a UTF-8 character.
// The lengths add up to the text's size, and empty text gives no lengths.
std::vector<std::size_t> utf8_chunk_lengths(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t rest = text.size() - pos;
    if (rest <= kMaxPacketBytes) {
      out.push_back(rest);
      break;
    }
    // Steps back while the byte that would open the next piece is a continuation byte (10xxxxxx).
    // With a limit of 15000, a three-byte character starting at 14999 has a continuation byte at
    // 15000, so the cut moves to 14999 and the character goes whole into the next piece.
    std::size_t cut = kMaxPacketBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[pos + cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kMaxPacketBytes;  // not UTF-8 at all: never loop without progress
    out.push_back(cut);
    pos += cut;
  }
  return out;
}

// Support is what the weakest destination allows: one with client protocol 1 or lower rules out
// both features, and one lacking the capability rules out compression alone. Compression therefore
// implies single_packet. An empty list means the provider's remote identities; if there are none
// either, both flags come out true.
DeflateSupport OutgoingStreamManager::destinations_support_deflate(const std::vector<std::string>& destinations) const {
  const auto ids = destinations.empty() ? provider_->remote_identities() : destinations;
  DeflateSupport s;
  for (const auto& id : ids) {
    if (provider_->client_protocol(id) <= 1) return s;
  }
  s.single_packet = true;
  for (const auto& id : ids) {
    const auto caps = provider_->capabilities(id);
    if (std::find(caps.begin(), caps.end(), vp::ClientCapability::CapCompressionDeflateRaw) == caps.end()) return s;
  }
  s.compression = true;
  return s;
}

std::pair<StreamInfo, TextContent> build_text_stream_info(const TextStreamOptions& o, std::string stream_id,
                                                          uint64_t total_length, Bytes content,
                                                          Compression compression) {
  TextContent c;
  c.attached_stream_ids = o.attached_stream_ids;
  c.reply_to_stream_id = o.reply_to_stream_id;
  c.version = o.version.value_or(0);
  c.generated = o.generated.value_or(false);
  c.operation_type = o.operation_type.value_or(StreamOperationType::Create);
  StreamInfo info;
  info.stream_id = std::move(stream_id);
  info.topic = o.topic;
  info.mime_type = "text/plain";
  info.total_length = total_length;
  info.inline_content = std::move(content);
  // Copied, not moved, because c is also returned as the second half of the pair.
  info.content_info = c;
  info.attributes = o.attributes;
  info.timestamp = wall_clock_millis();
  info.compression = compression;
  return {std::move(info), std::move(c)};
}

namespace {

// Everything one text stream needs while it is sent, kept off the coroutine frame.
struct TextJob {
  std::string text;
  TextStreamOptions options;
  std::string stream_id;
  DeflateSupport support;
  std::optional<Bytes> compressed;
  StreamInfo info;
  TextContent text_content;
};

// Describes the sent stream to the caller without its inline content, which is dropped from a copy
// so the job stays intact.
TextStreamInfo result_info(const TextJob& job) {
  StreamInfo copy = job.info;
  copy.inline_content.reset();
  return TextStreamInfo::from_stream_info(std::move(copy), EncryptionType::None, job.text_content);
}

// The pieces of the chunks, in order.
std::vector<Bytes> chunk_pieces(const TextJob& job) {
  std::vector<Bytes> pieces;
  if (job.compressed) {
    const Bytes& z = *job.compressed;
    for (std::size_t pos = 0; pos < z.size(); pos += kMaxPacketBytes) {
      pieces.emplace_back(z.begin() + pos, z.begin() + std::min(z.size(), pos + kMaxPacketBytes));
    }
  } else {
    std::size_t pos = 0;
    for (auto len : utf8_chunk_lengths(job.text)) {
      pieces.emplace_back(job.text.begin() + pos, job.text.begin() + pos + len);
      pos += len;
    }
  }
  return pieces;
}

// Stops at the first chunk that fails and returns that error without calling close. The stream is
// then still open, so its destructor sends the trailer in the background.
runtime::Task<VoidResult> send_full_form(std::shared_ptr<TextJob> job, PacketRequestSender packet_sender) {
  auto opened = co_await RawStream::open(job->info, job->options.destination_identities,
                                         job->options.sender_identity, std::move(packet_sender));
  if (!opened.ok()) co_return VoidResult::failure(opened.error());
  RawStream stream = std::move(opened).value();
  std::vector<Bytes> pieces = chunk_pieces(*job);
  std::optional<StreamError> failed;
  for (auto& piece : pieces) {
    auto sent = co_await stream.write_chunk(std::move(piece));
    if (!sent.ok()) {
      failed = sent.error();
      break;
    }
  }
  if (!failed) {
    auto closed = co_await stream.close();
    if (!closed.ok()) failed = closed.error();
  }
  if (failed) co_return VoidResult::failure(*failed);
  co_return VoidResult::success();
}

runtime::Task<runtime::Outcome<TextStreamInfo, StreamError>> send_text_job(std::shared_ptr<TextJob> job,
                                                                           PacketRequestSender packet_sender) {
  using R = runtime::Outcome<TextStreamInfo, StreamError>;
  const auto& destinations = job->options.destination_identities;
  // The single-packet form puts the content in the header and needs no chunks or trailer. Attached
  // streams rule it out, as does a header that doesn't fit with the content inside.
  if (job->support.single_packet && job->options.attached_stream_ids.empty()) {
    auto header = job->info.to_header();
    if (header_fits(header, destinations)) {
      auto packet = build_header_packet(std::move(header), destinations);
      if (job->options.sender_identity) packet.participant_identity = *job->options.sender_identity;
      auto sent = co_await send_packet(packet_sender, std::move(packet));
      if (!sent.ok()) co_return R::failure(sent.error());
      co_return R::success(result_info(*job));
    }
  }
  // From here the content travels in chunks, so it must leave the header before the size check;
  // otherwise the check would count it and the text would be sent twice.
  job->info.inline_content.reset();
  const auto too_large = check_header_size(job->info, destinations);
  if (too_large) co_return R::failure(*too_large);
  // The job is passed as a copy of the pointer because result_info still needs it afterwards.
  auto sent = co_await send_full_form(job, std::move(packet_sender));
  if (!sent.ok()) co_return R::failure(sent.error());
  co_return R::success(result_info(*job));
}

}  // namespace

// An ordinary function, not a coroutine: the support lookup and compression happen during the
// call. The returned task works from the job and a packet sender passed to it, not from the
// manager.
runtime::Task<runtime::Outcome<TextStreamInfo, StreamError>> OutgoingStreamManager::send_text(
    std::string text, TextStreamOptions options) {
  auto job = std::make_shared<TextJob>();
  job->stream_id = options.stream_id ? *options.stream_id : random_uuid();
  job->support = destinations_support_deflate(options.destination_identities);
  if (options.compress.value_or(true) && job->support.compression) {
    auto c = compress_deflate_raw(text);
    // Compressed content is kept only when strictly smaller, and a compression error just means
    // sending plain. Empty text thus stays plain, as its deflate form still takes some bytes.
    if (c && c.value().size() < text.size()) job->compressed = std::move(c).value();
  }
  const Compression compression = job->compressed ? Compression::DeflateRaw : Compression::None;
  // The compressed bytes are copied because the job's own are needed for chunks if the header
  // turns out not to fit.
  Bytes content = job->compressed ? *job->compressed : Bytes(text.begin(), text.end());
  // The total length is that of the original text even when compressed. This call must come before
  // text and options are moved into the job.
  auto built = build_text_stream_info(options, job->stream_id, text.size(), std::move(content), compression);
  job->info = std::move(built.first);
  job->text_content = std::move(built.second);
  job->text = std::move(text);
  job->options = std::move(options);
  return send_text_job(std::move(job), packet_sender_);
}

}  // namespace velmora::data_stream
