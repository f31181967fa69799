/*
 * Turns a stream's header information into a reader and feeds it through a chunk channel.
 * create_reader returns the reader together with the chunk and progress senders that serve it; the
 * two ends of the chunk channel share one count of unread content bytes, raised on send and
 * lowered on receive. Readers take one item at a time: content is handed out, an error item
 * becomes a failure, and an ended channel becomes an empty success, which is where read_all stops.
 * The date-time code turns header milliseconds into seconds plus nanoseconds and prints them as
 * UTC.
 */
#include "data/data_stream/readers.h"

#include <chrono>
#include <cstdio>

namespace velmora::data_stream {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at a year's end. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// These bounds match the years std::chrono::year can hold, which to_string relies on.
constexpr int64_t kMinSeconds = days_from_civil(-32767, 1, 1) * 86400;
constexpr int64_t kMaxSeconds = days_from_civil(32767, 12, 31) * 86400 + 86399;

// Moves the strings and attributes out of `s`, so the caller must not read them from it
// afterwards.
StreamInfoFields common_fields(StreamInfo& s, EncryptionType encryption) {
  StreamInfoFields info;
  info.stream_id = std::move(s.stream_id);
  info.topic = std::move(s.topic);
  info.mime_type = std::move(s.mime_type);
  info.timestamp = UtcDateTime::from_millis(s.timestamp);
  info.total_length = s.total_length;
  info.shared_attributes = std::make_shared<SharedAttributes>(std::move(s.attributes));
  info.encryption_type = encryption;
  return info;
}

template <class Reader, class Info>
CreatedReader<Reader> make_reader(Info info) {
  auto [chunk_tx, chunk_rx] = runtime::mpsc::unbounded_channel<ChunkItem>();
  auto unread = std::make_shared<UnreadBytes>(0);
  // Copies the total length before `info` is moved into the reader below.
  const StreamProgress first{info.total_length, 0, 0};
  auto [progress_tx, progress_rx] = runtime::watch::channel<StreamProgress>(first);
  return CreatedReader<Reader>{
      Reader(std::move(info), ChunkReceiver(std::move(chunk_rx), unread), std::move(progress_rx)),
      ChunkSender(std::move(chunk_tx), unread), std::move(progress_tx)};
}

// An error item counts as 0 bytes, on sending and on receiving alike.
uint64_t content_size(const ChunkItem& item) {
  const auto* bytes = std::get_if<SharedBytes>(&item);
  return bytes ? bytes->size() : 0;
}

}  // namespace

UtcDateTime UtcDateTime::from_millis(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 ms gives secs 0 and
  // rem -1, corrected to secs -1 and rem 999.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  if (secs < kMinSeconds || secs > kMaxSeconds) return now();
  return UtcDateTime{secs, static_cast<uint32_t>(rem * 1000000)};
}

UtcDateTime UtcDateTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return UtcDateTime{secs, static_cast<uint32_t>(rem)};
}

std::string UtcDateTime::to_string() const {
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  // The same borrow for whole days: seconds = -1 becomes day -1 with 86399 seconds, which is
  // 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  if (nanos != 0) {
    // Zero padding keeps the place value: 5000000 ns prints as .005 and 1500 ns as .000001500.
    if (nanos % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    else std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out += buf;
  }
  return out + "Z";
}

TextStreamInfo TextStreamInfo::from_stream_info(StreamInfo s, EncryptionType encryption, TextContent c) {
  TextStreamInfo info;
  static_cast<StreamInfoFields&>(info) = common_fields(s, encryption);
  info.operation_type = c.operation_type;
  info.version = c.version;
  info.reply_to_stream_id = std::move(c.reply_to_stream_id);
  info.attached_stream_ids = std::move(c.attached_stream_ids);
  info.generated = c.generated;
  return info;
}

ByteStreamInfo ByteStreamInfo::from_stream_info(StreamInfo s, EncryptionType encryption, ByteContent c) {
  ByteStreamInfo info;
  static_cast<StreamInfoFields&>(info) = common_fields(s, encryption);
  info.name = std::move(c.name);
  return info;
}

std::optional<runtime::SendError<ChunkItem>> ChunkSender::send(ChunkItem item) const {
  const uint64_t size = content_size(item);
  // Counted before the item is queued, because the receiver may take it at once; subtracting first
  // would wrap the unsigned counter. A refused item is taken off again.
  unread_->fetch_add(size, std::memory_order_relaxed);
  auto refused = sender_.send(std::move(item));
  if (refused) unread_->fetch_sub(size, std::memory_order_relaxed);
  return refused;
}

runtime::Task<std::optional<ChunkItem>> ChunkReceiver::recv() {
  auto item = co_await receiver_.recv();
  if (item) unread_->fetch_sub(content_size(*item), std::memory_order_relaxed);
  co_return item;
}

CreatedReader<TextStreamReader> create_reader(TextStreamInfo info) {
  return make_reader<TextStreamReader>(std::move(info));
}
CreatedReader<ByteStreamReader> create_reader(ByteStreamInfo info) {
  return make_reader<ByteStreamReader>(std::move(info));
}

runtime::Task<ReadResult<std::string>> TextStreamReader::read_next() {
  auto item = co_await chunks_.recv();
  if (!item) co_return ReadResult<std::string>::success(std::nullopt);
  if (auto* err = std::get_if<StreamError>(&*item)) co_return ReadResult<std::string>::failure(std::move(*err));
  const auto& bytes = std::get<SharedBytes>(*item);
  std::string text(bytes.begin(), bytes.end());
  // A character split over two chunks fails here even if the joined text would be valid, so
  // senders must cut between characters.
  if (auto bad = check_utf8(text)) {
    chunks_.close();
    co_return ReadResult<std::string>::failure(StreamError::utf8(bytes.to_vector(), *bad));
  }
  co_return ReadResult<std::string>::success(std::move(text));
}

// The reader is taken by value, so the coroutine owns it while suspended and it ends with the
// call.
runtime::Task<runtime::Outcome<std::string, StreamError>> TextStreamReader::read_all(TextStreamReader reader) {
  using R = runtime::Outcome<std::string, StreamError>;
  std::string all;
  for (;;) {
    auto next = co_await reader.read_next();
    if (!next) co_return R::failure(next.error());
    if (!next.value()) co_return R::success(std::move(all));
    all += *next.value();
  }
}

runtime::Task<ReadResult<SharedBytes>> ByteStreamReader::read_next() {
  auto item = co_await chunks_.recv();
  if (!item) co_return ReadResult<SharedBytes>::success(std::nullopt);
  if (auto* err = std::get_if<StreamError>(&*item)) co_return ReadResult<SharedBytes>::failure(std::move(*err));
  co_return ReadResult<SharedBytes>::success(std::move(std::get<SharedBytes>(*item)));
}

runtime::Task<runtime::Outcome<Bytes, StreamError>> ByteStreamReader::read_all(ByteStreamReader reader) {
  using R = runtime::Outcome<Bytes, StreamError>;
  Bytes all;
  for (;;) {
    auto next = co_await reader.read_next();
    if (!next) co_return R::failure(next.error());
    if (!next.value()) co_return R::success(std::move(all));
    const auto& piece = *next.value();
    // Copies each piece, so the result does not depend on the received packets' buffers.
    all.insert(all.end(), piece.begin(), piece.end());
  }
}

}  // namespace velmora::data_stream
