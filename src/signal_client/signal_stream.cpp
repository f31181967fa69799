#include "signal_client/signal_stream.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "runtime/log.h"
#include "runtime/notify.h"
#include "runtime/thread_safety.h"
#include "runtime/time.h"
#include "signal_client/auth.h"
#include "signal_client/decode_error_debug.h"
#include "signal_client/join_or_fail.h"
#include "signal_client/transport/proxy.h"

// Throughout: an operation that takes arguments is created in a statement of its own and then awaited,
// because g++ 12 may destroy the argument temporaries of a co_await expression twice.

namespace velmora_api {

// The weight of the stream's messages that still exist, and the read task waiting for room.
class MessagesInFlight {
 public:
  // Counts `weight` in once it fits under the limit (at once when nothing is counted, and from the
  // stream's close on).
  velmora::runtime::Task<void> admit(std::size_t weight) {
    for (;;) {
      auto freed = freed_.notified();
      {
        velmora::runtime::BlockingLock lock(mutex_);
        if (closed_ || weight_ == 0 || weight_ + weight <= kMessagesInFlightLimit) {
          weight_ += weight;
          co_return;
        }
      }
      co_await freed.wait();
    }
  }
  void release(std::size_t weight) {
    {
      velmora::runtime::BlockingLock lock(mutex_);
      weight_ -= weight;
    }
    freed_.notify_waiters();
  }
  // From here on nothing is held back: a closing stream is read until its connection ends, even when
  // its messages are no longer read.
  void close() {
    {
      velmora::runtime::BlockingLock lock(mutex_);
      closed_ = true;
    }
    freed_.notify_waiters();
  }

 private:
  // The read task admits, the readers of the messages release, the stream's close closes.
  velmora::runtime::BlockingMutex mutex_;
  std::size_t weight_ VX_GUARDED_BY(mutex_) = 0;
  bool closed_ VX_GUARDED_BY(mutex_) = false;
  velmora::runtime::Notify freed_;
};

namespace {

namespace rt = velmora::runtime;
using velmora::runtime::Task;
using velmora_protocol::SignalResponse;

constexpr const char* kStreamTarget = "velmora_api::signal_client::signal_stream";
constexpr std::size_t kCommandCapacity = 8;
// A connect time limit too long for the clock counts as 30 years of 365 days.
constexpr std::chrono::nanoseconds kLongestLimit = std::chrono::seconds(946'080'000);

// Sends every request as one binary message, one at a time; ends after a close command, after the first
// failed send, or when no sender is left, and always closes the WebSocket first.
Task<void> write_task(std::shared_ptr<WebSocketConnection> connection, rt::mpsc::Receiver<StreamCommand> commands) {
  for (;;) {
    std::optional<StreamCommand> command = co_await commands.recv();
    if (!command) break;
    auto* request = std::get_if<StreamCommand::Request>(&command->value);
    if (request == nullptr) break;
    // One allocation: the buffer is sized from the exact encoded length before the request is written.
    Bytes bytes = velmora_protocol::encode_to_vec(request->request);
    Task<SendResult> sending = connection->send(std::move(bytes));
    SendResult sent = co_await std::move(sending);
    if (sent.ok()) {
      (void)request->reply.send(SignalResult::success());
      continue;
    }
    (void)request->reply.send(SignalResult::failure(signal_error_from(sent.error())));
    break;
  }
  co_await connection->close();
}

// Hands on every decoded message in the order of arrival; when the connection ends or fails, tells the
// write task to close the WebSocket.
Task<void> read_task(std::shared_ptr<WebSocketConnection> connection, rt::mpsc::Sender<StreamCommand> commands,
                     rt::mpsc::UnboundedSender<SignalMessage> messages, std::shared_ptr<MessagesInFlight> in_flight) {
  for (;;) {
    ReceiveResult received = co_await connection->receive();
    if (!received.ok()) {
      VX_ERROR(kStreamTarget, "websocket recv error: " + received.error().fmt_debug());
      break;
    }
    std::optional<Bytes>& payload = received.value();
    if (!payload) break;
    std::size_t records_memory = 0;
    auto decoded = SignalResponse::decode(payload->data(), payload->size(), records_memory);
    // The text and bytes of the records are at most as long as the message.
    const std::size_t weight = payload->size() + records_memory + sizeof(velmora_protocol::signal_response::Message);
    payload.reset();
    if (!decoded.ok()) {
      VX_ERROR(kStreamTarget, "failed to decode SignalResponse: " + decode_error_debug_string(decoded.error()));
      continue;
    }
    auto& message = decoded.value().message;
    if (std::holds_alternative<std::monostate>(message)) continue;
    Task<void> admitting = in_flight->admit(weight);
    co_await std::move(admitting);
    // A reader that has gone away loses the message; reading goes on until the connection ends.
    (void)messages.send(SignalMessage(std::make_unique<velmora_protocol::signal_response::Message>(std::move(message)),
                                      in_flight, weight));
  }
  StreamCommand close{StreamCommand::Close{}};
  auto closing = commands.send(std::move(close));
  (void)co_await std::move(closing);
}

}  // namespace

SignalMessage& SignalMessage::operator=(SignalMessage&& other) noexcept {
  if (this != &other) {
    release();
    message_ = std::move(other.message_);
    in_flight_ = std::move(other.in_flight_);
    weight_ = std::exchange(other.weight_, 0);
  }
  return *this;
}

SignalMessage::~SignalMessage() { release(); }

std::shared_ptr<const void> SignalMessage::hand_on_count() {
  struct Counted {
    Counted(std::shared_ptr<MessagesInFlight> in_flight, std::size_t weight)
        : in_flight(std::move(in_flight)), weight(weight) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { in_flight->release(weight); }
    std::shared_ptr<MessagesInFlight> in_flight;
    std::size_t weight;
  };
  if (!in_flight_) return nullptr;
  auto counted = std::make_shared<const Counted>(std::move(in_flight_), std::exchange(weight_, 0));
  in_flight_.reset();
  return counted;
}

void SignalMessage::release() {
  if (in_flight_) in_flight_->release(weight_);
  in_flight_.reset();
  weight_ = 0;
}

SignalError signal_error_from(const TransportError& error) {
  switch (error.kind()) {
    case TransportError::Kind::Timeout: return SignalError::timeout("transport timed out");
    case TransportError::Kind::Connection: return SignalError::connection(error.text());
    case TransportError::Kind::Http: return SignalError::handshake(error.status());
    case TransportError::Kind::Closed: return SignalError::closed();
    case TransportError::Kind::Other: return SignalError::connection(error.text());
  }
  return SignalError::connection(error.text());
}

Task<StreamConnectResult> SignalStream::connect(Url url, std::string token, std::chrono::nanoseconds connect_timeout,
                                                std::shared_ptr<WebSocketConnector> connector) {
  VX_INFO(kStreamTarget, "connecting to " + url_for_log(url));
  const auto checked = check_token_header(token);
  if (!checked.ok()) co_return StreamConnectResult::failure(checked.error());
  if (!connector) connector = process_websocket_connector();
  HeaderList headers = auth_headers(token);
  const std::chrono::nanoseconds limit = std::clamp(connect_timeout, std::chrono::nanoseconds(0), kLongestLimit);
  const auto timeout_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(connect_timeout, std::chrono::nanoseconds(0)))
          .count());
  const rt::Instant deadline = rt::Instant::now() + limit;
  // The attempt is looked at before the deadline, so one that fails without waiting reports its own error.
  Task<ConnectResult> attempt = connector->connect(url.href(), std::move(headers), timeout_ms);
  rt::TimeoutResult<ConnectResult> timed = co_await rt::timeout_at(deadline, std::move(attempt));
  if (!timed.ok()) co_return StreamConnectResult::failure(SignalError::timeout("signal connection timed out"));
  ConnectResult& opened = timed.value();
  if (!opened.ok()) co_return StreamConnectResult::failure(signal_error_from(opened.error()));
  std::shared_ptr<WebSocketConnection> connection = std::move(opened.value());

  auto messages = rt::mpsc::unbounded_channel<SignalMessage>();
  auto commands = rt::mpsc::channel<StreamCommand>(kCommandCapacity);
  rt::JoinHandle<void> writer = rt::spawn(write_task(connection, std::move(commands.second)));
  auto in_flight = std::make_shared<MessagesInFlight>();
  rt::JoinHandle<void> reader =
      rt::spawn(read_task(std::move(connection), commands.first, std::move(messages.first), in_flight));
  auto stream =
      std::make_unique<SignalStream>(std::move(commands.first), std::move(reader), std::move(writer), std::move(in_flight));
  co_return StreamConnectResult::success(std::make_pair(std::move(stream), std::move(messages.second)));
}

Task<SignalResult> SignalStream::send(velmora_protocol::SignalRequest request) const {
  auto reply = rt::oneshot::channel<SignalResult>();
  StreamCommand command{StreamCommand::Request{std::move(request), std::move(reply.first)}};
  // A closed channel (the write task has ended) gives the command back and drops it with its reply sender.
  auto queueing = command_tx_.send(std::move(command));
  auto refused = co_await std::move(queueing);
  if (refused) co_return SignalResult::failure(SignalError::send_error());
  std::optional<SignalResult> answer = co_await reply.second.recv();
  if (!answer) co_return SignalResult::failure(SignalError::send_error());
  co_return std::move(*answer);
}

Task<void> SignalStream::close(std::unique_ptr<SignalStream> stream, bool send_close) {
  stream->in_flight_->close();
  if (send_close) {
    StreamCommand close{StreamCommand::Close{}};
    auto closing = stream->command_tx_.send(std::move(close));
    (void)co_await std::move(closing);
  }
  co_await join_or_fail(stream->write_task_);
  co_await join_or_fail(stream->read_task_);
}

}  // namespace velmora_api
